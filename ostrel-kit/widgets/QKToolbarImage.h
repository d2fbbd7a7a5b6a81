#pragma once
// Toolbar pictures drawn by the kit: 32 × 32 points, antialiased, filled with a top-to-bottom
// shade and outlined in dark grey. The kinds are "compose" (a ruled sheet with a pen lying
// across it), "reload" (an open circular arrow), "bookmark" (a ribbon with a notched end and a
// light band), "trash" (a bin with lid, handle and ribs) and "bell" (a bell with its clapper).
#include <QIcon>
#include <QImage>
#include <QString>

class QColor;
class QPainter;
class QPainterPath;

// The picture of kind drawn at scale pixels per point (2 for a high-density screen): an
// image 32 × 32 points with that device pixel ratio. Any other kind, or a scale that is not
// positive, gives a transparent picture of the same size (scale 1 for a bad scale).
QImage QKToolbarImage(const QString &kind, qreal scale = 1.0);

// The picture of kind at 1× and 2×, so the toolbar picks the sharp one for its screen.
QIcon QKToolbarIcon(const QString &kind);

// Fills path with 24 horizontal bands from its top to its bottom: band i (0 to 23) in top
// blended towards bottom by i / 23, each a twenty-fourth of the path's height plus half a
// point, so no seam shows between them. Only the inside of the path is painted; an empty
// path paints nothing.
void fill_shaded(QPainter *painter, const QPainterPath &path, const QColor &top, const QColor &bottom);
