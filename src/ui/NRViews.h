#pragma once
// Small views of the main window and the colours they share.
#include <QColor>

// The grey of white level w (0 black … 1 white), opaque.
QColor grey(double w);
