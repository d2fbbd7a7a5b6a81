#pragma once
// Small helpers for the kit's windows: error texts as display sentences, and frames given
// with their origin at the bottom left (as the program's layouts are written) turned into
// Qt's top-left geometry.
#include <QRect>
#include <QString>

// The text as a sentence: the first character upper-cased, a "." appended unless it already
// ends in ".", "!" or "?". An empty text gives the empty string.
QString QKSentence(const QString &text);

// The Qt geometry of a frame (x, y, width, height) whose y counts up from the bottom edge of
// a parent that is parentHeight high. Every bottom-left size of a layout goes through here.
QRect QKFrame(int parentHeight, int x, int y, int width, int height);
QRectF QKFrameF(qreal parentHeight, qreal x, qreal y, qreal width, qreal height);
