#pragma once
// Server addresses as people type them.
#include <QString>

// The base address for what the user typed: trimmed, trailing slashes removed, and
// "http://" put in front when no scheme is given ("https://" when the text is exactly
// httpsHost, a host known to speak only HTTPS; httpsHost may be empty). Empty or blank
// text gives a null QString.
QString qkNormaliseBase(const QString &text, const QString &httpsHost = QString());
