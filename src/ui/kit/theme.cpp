/*
 * Supplies the look the screens share: the application's palette and fonts, icons drawn from an
 * icon font, and helpers that style buttons and labels. applyDarkLook sets the application-wide
 * part; the other functions work on single widgets or return values. Colours reach style sheets
 * through cssColor, which keeps their opacity. Labels remember their last colour and icon in
 * dynamic properties, so repeating a request costs neither a new style sheet nor a new drawing.
 */
#include "ui/kit/theme.h"

#include <QLabel>

#include "ui/kit/card.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QStyleFactory>

namespace zelmora::ui::theme {

namespace {

const QStringList &uiFamilies()
{
    // "Segoe UI" on Windows; elsewhere the nearest humanist sans the system has.
    static const QStringList families{QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"),
                                      QStringLiteral("DejaVu Sans")};
    return families;
}

// The font is registered once, on the first call, and the family name is kept for later ones. This
// needs a running QGuiApplication, as Qt's font database does.
QString materialFamily()
{
    // Shipped in the resources, so icons look the same whether or not the system has the font installed.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/zelmora/fonts/MaterialIcons-Regular.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        // If the resource fails to load, the list is empty and the name of a system-installed font
        // is tried instead.
        return families.isEmpty() ? QStringLiteral("Material Icons") : families.first();
    }();
    return family;
}

} // namespace

void applyDarkLook(QApplication &application)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    // Fusion draws every control from the palette, so the dark scheme reaches them on every platform.
    if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        application.setStyle(fusion);

    const QColor surface = kCard;
    // lighter(140) multiplies the brightness by 1.4, so the card's grey of 30 becomes 42, one step
    // above the surface.
    const QColor raised = surface.lighter(140);
    // The palette is applied after the style, so these colours and not Fusion's own are in force.
    // Each setColor without a group fills the active, inactive and disabled groups alike, so the
    // disabled colours further down must come last or they would be overwritten.
    QPalette palette;
    palette.setColor(QPalette::Window, kWindow);
    palette.setColor(QPalette::WindowText, kText);
    palette.setColor(QPalette::Base, surface);
    palette.setColor(QPalette::AlternateBase, raised);
    palette.setColor(QPalette::Text, kText);
    palette.setColor(QPalette::PlaceholderText, kDimText);
    palette.setColor(QPalette::Button, surface);
    palette.setColor(QPalette::ButtonText, kText);
    palette.setColor(QPalette::BrightText, kRed);
    palette.setColor(QPalette::Highlight, kPrimary);
    palette.setColor(QPalette::HighlightedText, kText);
    palette.setColor(QPalette::Link, kPrimary.lighter(130));
    palette.setColor(QPalette::LinkVisited, kPrimary.lighter(110));
    palette.setColor(QPalette::ToolTipBase, raised);
    palette.setColor(QPalette::ToolTipText, kText);
    palette.setColor(QPalette::Light, raised.lighter(130));
    palette.setColor(QPalette::Midlight, raised);
    palette.setColor(QPalette::Mid, surface.darker(120));
    palette.setColor(QPalette::Dark, kWindow.darker(150));
    palette.setColor(QPalette::Shadow, Qt::black);
    // White at 97 of 255, about 38% opacity.
    const QColor disabledText(255, 255, 255, 97);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, kGrey.darker(200));
    QApplication::setPalette(palette);

    QApplication::setFont(uiFont(14));
    // Called only for its effect: the icon font is registered at start-up instead of at the first
    // icon.
    materialFamily();
}

QFont uiFont(int pixelSize, bool bold)
{
    QFont font;
    font.setFamilies(uiFamilies());
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

QFont iconFont(int pixelSize)
{
    QFont font(materialFamily());
    font.setPixelSize(pixelSize);
    font.setStyleStrategy(QFont::NoFontMerging); // a missing glyph must not turn into the name spelled out
    return font;
}

// Draws the name as text in the icon font, whose ligatures turn the whole word into one glyph. The
// colour is fixed in the pixmaps, so another colour needs another icon.
QIcon materialIcon(const QString &name, const QColor &color, int pixelSize)
{
    QIcon icon;
    // Both densities, so the glyph stays sharp on high-DPI screens.
    for (const int scale : {1, 2}) {
        QPixmap pixmap(pixelSize * scale, pixelSize * scale);
        // With the ratio set, the painter works in logical pixels: at 24 px the second pixmap has
        // 48 x 48 real pixels, yet the font size and the rectangle stay at 24 for both.
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(iconFont(pixelSize));
        painter.setPen(color);
        painter.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, name);
        // Painting has to end before the pixmap is handed over, since the painter still holds it
        // until then.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void stylePrimaryButton(QPushButton *button)
{
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                         " border-radius: 10px; padding: 0 16px; }"
                                         " QPushButton:hover { background: %2; }")
                              .arg(cssColor(kPrimary), cssColor(kPrimary.lighter(112))));
}

void styleTintedButton(QPushButton *button, const QColor &color)
{
    button->setCursor(Qt::PointingHandCursor);
    // One colour at several opacities gives the whole button: about 11% for the fill, 35% for the
    // outline and 20% under the pointer, with the text in the colour as given. withAlpha replaces
    // the colour's own opacity, so a translucent argument does not make these any fainter.
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                         " border-radius: 10px; padding: 8px 14px; }"
                                         " QPushButton:hover { background: %4; }")
                              .arg(cssColor(withAlpha(color, 28)), cssColor(color), cssColor(withAlpha(color, 90)),
                                   cssColor(withAlpha(color, 50))));
}

// Returned as a QFrame, so callers need not know the Card class. Without a parent, the caller has
// to give the card an owner.
QFrame *makeCard(QWidget *parent)
{
    return new Card(parent);
}

void fillWithWindowColour(QWidget *screen)
{
    // A child widget normally lets its parent show through; without this flag the palette's window
    // colour would not be painted. Only that one role is changed, so the screen's other colours
    // stay.
    screen->setAutoFillBackground(true);
    QPalette colours = screen->palette();
    colours.setColor(QPalette::Window, kWindow);
    screen->setPalette(colours);
}

// Opacity is written on Qt's scale of 0 to 255, not as a fraction: kDimText becomes "rgba(255,
// 255, 255, 138)".
QString cssColor(const QColor &color)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

QColor withAlpha(QColor color, int alpha)
{
    color.setAlpha(alpha);
    return color;
}

QLabel *textLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Labels show the service's words (its messages, the shop id, a job's mode); left to guess, Qt would render one
    // holding a tag as HTML and load what an <img> names. A label of our own markup opts in after.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    setTextColour(label, color);
    return label;
}

void setTextColour(QLabel *label, const QColor &color)
{
    // A style sheet set again polishes the label again: only a change of colour is worth one.
    const QString css = cssColor(color);
    // On a new label the property is unset and reads as empty text, which never equals a colour,
    // so the first call goes through. The property knows only colours set here: after a direct
    // setStyleSheet on the label, asking for the remembered colour again changes nothing.
    if (label->property("textColour").toString() == css)
        return;
    label->setProperty("textColour", css);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(css));
}

void setIcon(QLabel *label, const QString &name, const QColor &color, int size)
{
    // Name, colour and size together decide the picture, so all three are in the key, as in "print
    // rgba(255, 255, 255, 255) 24"; leaving one out would let a change of it go unseen.
    const QString key = name + u' ' + cssColor(color) + u' ' + QString::number(size);
    if (label->property("icon").toString() == key)
        return;
    label->setProperty("icon", key);
    label->setPixmap(materialIcon(name, color, size).pixmap(size, size));
}

QLabel *iconLabel(const QString &name, const QColor &color, int size, QWidget *parent)
{
    auto *label = new QLabel(parent);
    setIcon(label, name, color, size);
    // The box is fixed here and not in setIcon, so a later setIcon with another size changes the
    // picture but not the room it has.
    label->setFixedSize(size, size);
    label->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    return label;
}

} // namespace zelmora::ui::theme
