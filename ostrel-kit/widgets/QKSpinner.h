#pragma once
// A small spinning busy indicator: twelve spokes turning while something runs. Hidden while
// stopped, so a row keeps its place for it without showing an idle wheel.
#include <QTimer>
#include <QWidget>

class QKSpinner : public QWidget {
public:
    // A stopped (hidden) spinner with the given Qt geometry, a child of parent.
    QKSpinner(QWidget *parent, const QRect &frame);

    // Shows the spinner and turns it; starting a running spinner changes nothing.
    void startAnimation();
    // Stops and hides it; stopping a stopped spinner changes nothing.
    void stopAnimation();
    bool isSpinning() const { return ticker.isActive(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer ticker;
    int step = 0;
};
