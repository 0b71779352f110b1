#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QApplication;
class QFrame;
class QLabel;
class QPushButton;
class QWidget;

// The console's dark look, shared by every screen.
namespace zelmora::ui::theme {

inline const QColor kWindow{0x12, 0x12, 0x12};      // #121212
inline const QColor kCard{0x1E, 0x1E, 0x1E};        // #1E1E1E
inline const QColor kCardBorder{255, 255, 255, 13}; // white at 5%
inline constexpr int kCardRadius = 16;
inline const QColor kPrimary{0x21, 0x96, 0xF3}; // the blue the dark scheme is derived from
inline const QColor kGreen{0x4C, 0xAF, 0x50};   // running, starting
inline const QColor kRed{0xF4, 0x43, 0x36};     // stopped, stopping, leaving
inline const QColor kAmber{0xFF, 0xB3, 0x00};   // a printer that says something the shop should see
inline const QColor kBlue{0x21, 0x96, 0xF3};    // information
inline const QColor kGrey{0x9E, 0x9E, 0x9E};
inline const QColor kText{0xFF, 0xFF, 0xFF};
inline const QColor kDimText{255, 255, 255, 138};

// Dark palette from the blue primary, "Segoe UI" (or Noto Sans / DejaVu Sans where it is missing), and the
// English (United States) locale.
void applyDarkLook(QApplication &application);

// "Segoe UI" with fallbacks, at a pixel size.
QFont uiFont(int pixelSize, bool bold = false);

// The Material Icons font at a pixel size; a ligature name ("print") draws as its one glyph.
QFont iconFont(int pixelSize);

// An icon drawn from the Material Icons font shipped with the assets, by ligature name ("print", "logout", ...).
QIcon materialIcon(const QString &name, const QColor &color, int pixelSize = 24);

// Paints a console screen's whole background #121212.
void fillWithWindowColour(QWidget *screen);

// A colour as a style-sheet value, opacity included ("rgba(r, g, b, a)").
QString cssColor(const QColor &color);
QColor withAlpha(QColor color, int alpha);

// A label on a transparent ground in the given font and colour, showing `text` as plain text.
QLabel *textLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);
// A Material icon as a fixed-size label.
QLabel *iconLabel(const QString &name, const QColor &color, int size, QWidget *parent = nullptr);
// Changes what a label of textLabel() or iconLabel() shows, in place; a label asked for what it has is left alone.
void setTextColour(QLabel *label, const QColor &color);
void setIcon(QLabel *label, const QString &name, const QColor &color, int size);

// The console's buttons: filled with the primary blue and white text, or tinted with `color` and outlined in it.
void stylePrimaryButton(QPushButton *button);
void styleTintedButton(QPushButton *button, const QColor &color);

// A card: #1E1E1E fill, 5%-white border, radius 16.
QFrame *makeCard(QWidget *parent = nullptr);

} // namespace zelmora::ui::theme
