#pragma once
// The shared settings document: the author's instructions for the model (`prompt`) and
// whether the checked text marks its changes (`marks`), with any keys of other clients
// kept. Main thread only; writing and announcing are the store's.
#include "QKValue.h"

#include <QByteArray>
#include <QString>

class NRSharedSettings {
public:
    NRSharedSettings();

    // The instructions: `prompt` when it is a string, else "".
    QString prompt() const;
    // The marks switch: `marks` when it is a boolean or a number (non-zero), else true.
    bool marks() const;
    // Whether the settings are known (from the local file, or a load the daemon answered).
    bool isKnown() const { return known; }
    void setKnown(bool k) { known = k; }

    // Takes doc whole (null empties the settings); true when the instructions or the
    // marks switch changed.
    bool adopt(const QKDictRef &doc);
    // Sets the instructions, trimmed and cut to 2000 UTF-16 code units (never between
    // the halves of a surrogate pair); true when they changed. Nothing while not known.
    bool setPrompt(const QString &p);
    // Sets the marks switch; true when it changed. Nothing while not known.
    bool setMarks(bool m);

    // The document as it is (never null) and as JSON bytes.
    const QKDictRef &document() const { return doc; }
    QByteArray bytes() const;

private:
    QKDictRef doc;
    bool known = false;
};
