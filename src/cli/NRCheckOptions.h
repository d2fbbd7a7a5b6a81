#pragma once
// The command line of ostrel-check: what to read, what to print, and the settings that
// override the desktop program's for one run.
#include <QString>
#include <QStringList>

#include <optional>

class NRCheckOptions {
public:
    // What the run prints or does with the checked text.
    enum class Output {
        Marked,    // the text with every change marked (colours or [-old-]{+new+})
        Corrected, // the corrected text only
        Json,      // the changes as one JSON document
        Write,     // each file replaced by its corrected text
    };

    // The most paragraphs checked at once.
    static constexpr int maxJobs = 32;

    QStringList files;        // as given; "-" is standard input; empty means standard input
    Output output = Output::Marked;
    QString server;           // null: the desktop program's address
    QString model;            // null: the desktop program's model
    QString think;            // null: the desktop program's level; else one of the six levels
    int jobs = 1;             // paragraphs checked at once, 1 to maxJobs
    bool quiet = false;       // no progress on standard error
    bool help = false;        // print the usage and stop
    bool version = false;     // print the version and stop

    // Reads the arguments (without the program name). Answers nothing, with a one-line
    // reason in error (may be null), for an unknown option, a missing or bad value, two
    // output forms, or --write with standard input.
    static std::optional<NRCheckOptions> parse(const QStringList &args, QString *error);

    // The --help text, ending in a line feed.
    static QString usage();
};
