#include "NRViews.h"

QColor grey(double w)
{
    return QColor::fromRgbF(float(w), float(w), float(w), 1.0f);
}
