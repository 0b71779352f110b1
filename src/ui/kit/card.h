#pragma once

#include <QFrame>

namespace zelmora::ui {

// A console card: #1E1E1E fill, a 1 px white border at 5% and corners of radius 16. Painted rather than styled, so a
// screen may give it any object name or style sheet of its own.
class Card : public QFrame
{
    Q_OBJECT

public:
    explicit Card(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace zelmora::ui
