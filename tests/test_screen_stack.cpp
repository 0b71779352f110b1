#include "ui/kit/card.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTest>

#include <memory>

using namespace zelmora::ui;

class TestScreenStack : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void pushAndBack();
    void replace_data();
    void replace();
    void pushAndRemoveAll();
    void navigationDuringTransition();
    void stackOfScreen();
    void notice();
    void look();
    void serverTextStaysText();

private:
    QWidget *screen(const QString &name);

    std::unique_ptr<ScreenStack> _stack;
};

void TestScreenStack::init()
{
    _stack = std::make_unique<ScreenStack>();
    _stack->resize(400, 300);
    _stack->show();
}

void TestScreenStack::cleanup()
{
    _stack.reset();
}

QWidget *TestScreenStack::screen(const QString &name)
{
    auto *widget = new QWidget;
    widget->setObjectName(name);
    return widget;
}

void TestScreenStack::pushAndBack()
{
    QPointer<QWidget> a = screen("a");
    QPointer<QWidget> b = screen("b");
    QVERIFY(!_stack->back()); // empty
    _stack->push(a);
    _stack->push(b);
    QCOMPARE(_stack->screens(), (QList<QWidget *>{a, b}));
    QCOMPARE(_stack->top(), b.data());
    QTRY_VERIFY(!a->isVisible()); // covered once the slide ends
    QCOMPARE(b->geometry(), _stack->rect());

    QVERIFY(_stack->back());
    QCOMPARE(_stack->top(), a.data());
    QVERIFY(!_stack->contains(b));
    QVERIFY(a->isVisible() && a->isEnabled());
    QTRY_VERIFY(b.isNull());

    QVERIFY(!_stack->back()); // the last screen stays
    QCOMPARE(_stack->top(), a.data());
    QTest::qWait(50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!a.isNull());
}

void TestScreenStack::replace_data()
{
    QTest::addColumn<ScreenStack::Transition>("transition");
    QTest::addColumn<int>("durationMs");
    QTest::newRow("slide") << ScreenStack::Transition::Slide << 300;
    QTest::newRow("fade, as the dashboard comes in") << ScreenStack::Transition::Fade << 600;
}

void TestScreenStack::replace()
{
    QFETCH(ScreenStack::Transition, transition);
    QFETCH(int, durationMs);
    QPointer<QWidget> a = screen("a");
    QPointer<QWidget> b = screen("b");
    QPointer<QWidget> c = screen("c");
    _stack->push(a);
    _stack->push(b);
    _stack->replace(c, transition, durationMs);
    QCOMPARE(_stack->screens(), (QList<QWidget *>{a, c}));
    QVERIFY(!_stack->contains(b)); // at once, though it is still on its way out

    if (transition == ScreenStack::Transition::Fade) {
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(c->graphicsEffect());
        QVERIFY(effect);
        QVERIFY(effect->opacity() < 0.5);
        const QList<QPropertyAnimation *> animations = _stack->findChildren<QPropertyAnimation *>();
        const auto fade = std::find_if(animations.begin(), animations.end(),
                                       [](QPropertyAnimation *a) { return a->propertyName() == "opacity"; });
        QVERIFY(fade != animations.end());
        QCOMPARE((*fade)->duration(), 600);
        QCOMPARE((*fade)->easingCurve().type(), QEasingCurve::Linear);
        QVERIFY(b->isVisible()); // the old screen stays under the fade
    } else {
        QVERIFY(c->x() > 0); // starts off to the right
    }

    QTRY_VERIFY(b.isNull());
    QVERIFY(!a.isNull());
    QVERIFY(!c->graphicsEffect());
    QCOMPARE(c->geometry(), _stack->rect());
    QVERIFY(c->isVisible());
    QVERIFY(_stack->back());
    QCOMPARE(_stack->top(), a.data());
}

void TestScreenStack::pushAndRemoveAll()
{
    QList<QPointer<QWidget>> old{screen("a"), screen("b"), screen("c")};
    for (QWidget *widget : old)
        _stack->push(widget);
    QPointer<QWidget> d = screen("d");
    _stack->pushAndRemoveAll(d);
    QCOMPARE(_stack->screens(), QList<QWidget *>{d});
    QTRY_VERIFY(std::all_of(old.begin(), old.end(), [](const QPointer<QWidget> &w) { return w.isNull(); }));
    QVERIFY(!_stack->back());
    QVERIFY(d->isVisible());
}

void TestScreenStack::navigationDuringTransition()
{
    // A second navigation ends the first transition at once: nothing is left half-way, faded or off-screen.
    QPointer<QWidget> a = screen("a");
    QPointer<QWidget> b = screen("b");
    QPointer<QWidget> c = screen("c");
    QPointer<QWidget> d = screen("d");
    _stack->push(a);
    _stack->push(b);
    _stack->replace(c, ScreenStack::Transition::Fade, 600);
    _stack->push(d);
    QVERIFY(!c->graphicsEffect());
    QCOMPARE(c->pos(), QPoint(0, 0));
    QVERIFY(_stack->back());
    QCOMPARE(_stack->screens(), (QList<QWidget *>{a, c}));
    QTRY_VERIFY(b.isNull() && d.isNull());
    QVERIFY(c->isVisible() && c->isEnabled());
    QCOMPARE(c->geometry(), _stack->rect());
}

void TestScreenStack::stackOfScreen()
{
    QWidget *a = screen("a");
    auto *inner = new QLabel(new QWidget(a));
    QVERIFY(!ScreenStack::of(inner)); // not shown yet
    _stack->push(a);
    QCOMPARE(ScreenStack::of(inner), _stack.get());
    QCOMPARE(ScreenStack::of(a), _stack.get());
    QPointer<QLabel> guard(inner);
    _stack->replace(screen("b"));
    QVERIFY(guard); // still there for the transition, but no longer held
    QVERIFY(!ScreenStack::of(inner));
}

void TestScreenStack::notice()
{
    QWidget *a = screen("a");
    _stack->push(a);
    QCOMPARE(_stack->noticeText(), QString());
    _stack->showNotice("Could not reach the service", QColor("#F44336"), 400);
    QCOMPARE(_stack->noticeText(), QStringLiteral("Could not reach the service"));
    QCOMPARE(_stack->noticeColor(), QColor("#F44336"));
    auto *bar = _stack->findChild<QLabel *>("noticeBar");
    QVERIFY(bar);
    // Slides up to the bottom edge, above the screen.
    QTRY_COMPARE(bar->geometry().bottom(), _stack->rect().bottom());
    QCOMPARE(bar->width(), _stack->width());
    QCOMPARE(_stack->childAt(bar->geometry().center()), bar);

    // A newer notice replaces the current one and its time starts again.
    _stack->showNotice("Saved", QColor("#4CAF50"), 400);
    QCOMPARE(_stack->noticeText(), QStringLiteral("Saved"));
    QTRY_COMPARE(_stack->noticeText(), QString());
    QVERIFY(!bar->isVisible());
}

void TestScreenStack::look()
{
    theme::applyDarkLook(*qApp);
    QCOMPARE(QLocale().name(), QStringLiteral("en_US"));
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor("#121212"));
    QCOMPARE(QApplication::palette().color(QPalette::Highlight), theme::kPrimary);
    QCOMPARE(theme::uiFont(14).families().first(), QStringLiteral("Segoe UI"));
    QVERIFY(QFontInfo(theme::uiFont(14)).family() != QString()); // some fallback resolves here

    // The shipped icon font is loaded and turns a ligature name into one square glyph, not spelled-out text.
    const QFont icons = theme::iconFont(24);
    QCOMPARE(QFontInfo(icons).family(), QStringLiteral("Material Icons"));
    QCOMPARE(QFontMetrics(icons).horizontalAdvance("print"), 24);
    const QImage print = theme::materialIcon("print", Qt::white, 24).pixmap(24, 24).toImage();
    const QImage logout = theme::materialIcon("logout", Qt::white, 24).pixmap(24, 24).toImage();
    QVERIFY(print != logout);
    QVERIFY(qAlpha(print.pixel(12, 12)) > 0 || qAlpha(print.pixel(12, 8)) > 0);

    // Rounded #1E1E1E card with a faint border: the corner stays window-coloured, the inside is the card fill.
    QWidget window;
    window.setAutoFillBackground(true);
    window.resize(120, 120);
    QFrame *card = theme::makeCard(&window);
    card->setGeometry(10, 10, 100, 100);
    const QImage image = window.grab().toImage();
    QCOMPARE(image.pixelColor(60, 60), QColor("#1E1E1E"));
    QCOMPARE(image.pixelColor(11, 11), QColor("#121212"));
    // The 5%-white border lifts the edge above both the window and the fill; a fill alone would blend darker.
    for (const QColor &edge : {image.pixelColor(60, 10), image.pixelColor(10, 60)})
        QVERIFY2(edge.red() > 0x1E && edge.red() < 0x30, qPrintable(edge.name()));
}

QTEST_MAIN(TestScreenStack)
// The service's words (a refusal message, a shop id, a job's mode) reach the kit's labels and notices; one holding
// markup is shown as written, never rendered, so an <img> loads nothing.
void TestScreenStack::serverTextStaysText()
{
    const QString hostile = QStringLiteral("<img src=\"file:///etc/hostname\"><b>Shop</b> suspended");
    std::unique_ptr<QLabel> label(zelmora::ui::theme::textLabel(hostile, zelmora::ui::theme::uiFont(14), Qt::white));
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), hostile);

    _stack->showNotice(hostile, QColor("#F44336"), 400);
    auto *bar = _stack->findChild<QLabel *>(QStringLiteral("noticeBar"));
    QVERIFY(bar);
    QCOMPARE(bar->textFormat(), Qt::PlainText);
    QCOMPARE(_stack->noticeText(), hostile);
}

#include "test_screen_stack.moc"
