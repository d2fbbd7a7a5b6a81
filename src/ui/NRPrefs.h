#pragma once
// The program's preferences: the Model, ixo Desk and Scrivet panes in the kit's toolbar
// window. Controls are filled from the settings objects (the model server's, the desk
// daemon's, the store's shared settings) and every edit goes back to them as the user leaves
// the control. List and the two Checks ask the servers on the shared `api` queue, each with
// a spinner and a one-line result; nothing is shown in an alert.
//
// The API key and token sit in password fields (shown masked, never in clear) and go only to
// the settings objects, which keep them in the keychain; where no keyring can keep them the
// panes say so, and they last until the program quits.
//
// Main thread only; the work of List and the Checks runs on copies of the settings.
#include "NROllama.h"
#include "QKPreferences.h"
#include "QKWork.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class NRIxo;
class NRStore;
class QCheckBox;
class QComboBox;
class QKSpinner;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

class NRPrefs : public QObject, public QKPreferencesDelegate {
public:
    // What the panes edit; a null member stands for the program's own (shared) object.
    struct Sources {
        NROllama *ollama = nullptr;
        std::shared_ptr<NRIxo> ixo;
        NRStore *store = nullptr;
        // Whether secrets can be kept; asked once, off the main thread. Empty: the
        // keychain's own answer.
        std::function<bool()> keyring;
    };

    // Builds the window "Preferences" with its three panes, hidden. backendMayHaveChanged
    // (may be empty) is called each time the Model pane has handed its values over.
    NRPrefs(std::function<void()> backendMayHaveChanged, Sources sources);
    explicit NRPrefs(std::function<void()> backendMayHaveChanged);
    ~NRPrefs() override;
    NRPrefs(const NRPrefs &) = delete;
    NRPrefs &operator=(const NRPrefs &) = delete;

    // Fills the controls, empties the result lines, shows the window; without a model
    // server address it opens on the Model pane and asks for one.
    void show();
    // Copies the current settings into the controls; from the first fill on, edits apply.
    void fill();

    QKPreferences *preferences() const { return prefs.get(); }

    // Hand the controls' values to the settings objects; nothing before the first fill.
    void applyModel();
    void applyDesk();
    void applyScrivet();
    // The custom-instructions box lost the focus.
    void textDidEndEditing();

    // Whether a keyring keeps the secrets, as far as known yet (true until found out).
    bool keepsSecrets() const { return keyringThere; }

    // The buttons' actions.
    void listModels();
    void checkModel();
    void checkDesk();

    // The work, on a worker of the `api` queue with the settings taken when it was asked
    // for: the model names (nothing, with the job's error set, when they cannot be had), and
    // the result lines of the two Checks.
    static std::optional<QStringList> listOnWorker(const NROllama::Settings &s, QKJob &job);
    static QString checkModelOnWorker(const NROllama::Settings &s);
    static QString checkDeskOnWorker(const NRIxo &client);
    // The completions, on the main thread (an error: the work failed).
    void listed(const std::optional<QStringList> &names, const QString &error);
    void checkedModel(const QString &line, const QString &error);
    void checkedDesk(const QString &line, const QString &error);

    void preferencesWillShowPane(QKPreferences *p, const QString &ident) override;
    void preferencesDidShowPane(QKPreferences *p, const QString &ident) override;
    void preferencesWillClose(QKPreferences *p) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *modelPane();
    QWidget *deskPane();
    QWidget *scrivetPane();
    // The result line, spinner and Check button across the bottom of a pane.
    void checkRow(QWidget *pane, QLabel **result, QKSpinner **spinner, QPushButton **button,
                  void (NRPrefs::*action)());
    // The control that takes the focus when the pane with that identifier is shown.
    QWidget *firstResponder(const QString &ident) const;
    // A question to a server and what shows it: the result line, the spinner, the button.
    struct Asking {
        QLabel *result;
        QKSpinner *spinner;
        QPushButton *button;
    };
    // Asks a server: when missing is not null, the result line says it and nothing is
    // asked; otherwise the line says asking, the spinner turns and the button waits while
    // work runs on the `api` queue; then both come back and done gets work's value and the
    // error, as long as this controller exists.
    template <class Work, class Done>
    void ask(const Asking &row, const QString &missing, const QString &asking, Work work, Done done);
    // Runs work on the `api` queue; done gets its value on the main thread while this
    // controller still exists.
    template <class Work, class Done>
    void run(Work work, Done done);
    // Finds out whether a keyring can keep the secrets; the hints say so when none can.
    void askKeyring();

    std::unique_ptr<QKPreferences> prefs;
    QLineEdit *ollama = nullptr;
    QLineEdit *ixo = nullptr;
    QLabel *modelResult = nullptr;
    QLabel *deskResult = nullptr;
    QLineEdit *key = nullptr;
    QLineEdit *token = nullptr;
    QComboBox *model = nullptr;
    QComboBox *effort = nullptr;
    QTextEdit *prompt = nullptr;
    QCheckBox *marks = nullptr;
    QPushButton *list = nullptr;
    QPushButton *checkModelButton = nullptr;
    QPushButton *checkDeskButton = nullptr;
    QKSpinner *modelSpinner = nullptr;
    QKSpinner *deskSpinner = nullptr;
    QLabel *keyHint = nullptr;
    QLabel *tokenHint = nullptr;
    bool filled = false;
    bool keyringThere = true;

    std::function<void()> backendMayHaveChanged;
    NROllama *ollamaSettings;
    std::shared_ptr<NRIxo> ixoSettings;
    NRStore *store;
    std::function<bool()> keyring;
    std::shared_ptr<int> life = std::make_shared<int>(0); // weakly held by queued completions
};
