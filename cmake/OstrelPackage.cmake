# The Debian package (cpack -G DEB, or scripts/dev.sh package): everything `cmake --install`
# puts in place, under /usr, with the dependencies dpkg-shlibdeps reads off the binaries.
# The programs find their resources under the prefix the build was configured with, so a
# package is built from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ostrel-scrivet")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Ostrel")
set(CPACK_PACKAGE_CONTACT "Ostrel <scrivet@ostrel.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "proofreader that checks drafts with a language model")
set(CPACK_PACKAGE_DESCRIPTION
"Ostrel Scrivet sends each changed paragraph of a draft to a language-model
server that speaks the Ollama API and shows the corrected text beside it, every
change marked word by word. Corrections are accepted into the draft undoably,
all at once or one at a time. Drafts are kept in local files or shared with a
desk computer's ixo daemon.

The package also holds ostrel-check, which proofreads files and pipes from a
terminal with the same settings.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT") # ostrel-scrivet_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION "text")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${OSTREL_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The API key and token are kept through the Secret Service; without one the program runs
# and says so in the preferences.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
include(CPack)
