#include "ui/login_screen.h"

#include "platform/url_opener.h"
#include "services/api_service.h"
#include "services/job_manager.h"
#include "services/sign_in_store.h"
#include "ui/gradient_button.h"
#include "ui/kit/screen_stack.h"
#include "ui/kit/theme.h"
#include "ui/screens.h"

#include <QAction>
#include <QEasingCurve>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>
#include <numbers>

namespace zelmora::ui {

namespace {

const QColor kAccentStart{0x6C, 0x63, 0xFF};
const QColor kAccentEnd{0x00, 0xD4, 0xFF};
const QColor kErrorRed{0xFF, 0x6B, 0x6B};
const QString kLoginFailed = QStringLiteral("Login failed. Check your credentials.");
const QString kIncompleteAnswer = QStringLiteral("Sign-in failed: the server's answer was incomplete.");
constexpr int kCardMaxWidth = 440; // the card together with its free margin
// The logo's pulse scales it about its centre between these two.
constexpr double kPulseMin = 0.9;
constexpr double kPulseMax = 1.05;
// The logo circle, and its glow: a little larger and dropped a little below it.
constexpr double kLogoRadius = 40;
constexpr double kGlowGrow = 3;
constexpr double kGlowDrop = 4;
constexpr int kCardMargin = 24;

// The background's three colour stops, each moving between two dark shades of blue and violet.
struct StopShades
{
    QColor from;
    QColor to;
};
const StopShades kStops[3] = {
    {QColor(0x0F, 0x0C, 0x29), QColor(0x1A, 0x1A, 0x4E)},
    {QColor(0x30, 0x2B, 0x63), QColor(0x16, 0x21, 0x3E)},
    {QColor(0x24, 0x24, 0x3E), QColor(0x0F, 0x34, 0x60)},
};

struct Circle
{
    double x;      // centre, as a fraction of the window's width
    double y;      // centre, as a fraction of the window's height
    double radius; // logical pixels
    QColor color;
};
const Circle kCircles[4] = {
    {0.06, 0.10, 170, QColor(0x6C, 0x63, 0xFF, 46)},
    {0.95, 0.14, 130, QColor(0x00, 0xD4, 0xFF, 31)},
    {0.10, 0.94, 140, QColor(0x00, 0xD4, 0xFF, 26)},
    {0.93, 0.90, 190, QColor(0x8E, 0x2D, 0xE2, 41)},
};

QColor lerp(const QColor &from, const QColor &to, double t)
{
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * t,
                            from.greenF() + (to.greenF() - from.greenF()) * t,
                            from.blueF() + (to.blueF() - from.blueF()) * t);
}

// A driver that runs 0 → 1 and back over twice `periodMs`, linearly, for as long as it exists.
QVariantAnimation *backAndForth(QObject *owner, const char *name, int periodMs)
{
    auto *driver = new QVariantAnimation(owner);
    driver->setObjectName(QString::fromLatin1(name));
    driver->setDuration(2 * periodMs);
    driver->setKeyValueAt(0.0, 0.0);
    driver->setKeyValueAt(0.5, 1.0);
    driver->setKeyValueAt(1.0, 0.0);
    driver->setLoopCount(-1);
    return driver;
}

// The usual ease-in-out curve: cubic Bézier (0.42, 0) (0.58, 1).
QEasingCurve easeInOut()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return curve;
}

QLabel *textLabel(const QString &text, const QFont &font, const QString &color, QWidget *parent)
{
    // The server's refusal message is shown in one of these: plain text, as every label of the kit.
    QLabel *label = theme::textLabel(text, font, QColor(), parent);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
    return label;
}

std::optional<QString> textOf(const Answer &answer, const char *key)
{
    const auto value = answer.find(key);
    if (value == answer.end() || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

// The shop's three values from a "success" answer; none when one is missing or not a text.
struct SignedIn
{
    QString shopId;
    QString shopName;
    QString apiKey;
};
std::optional<SignedIn> signedInValues(const Answer &answer)
{
    std::optional<QString> shopId = textOf(answer, "shop_id");
    std::optional<QString> shopName = textOf(answer, "shop_name");
    std::optional<QString> apiKey = textOf(answer, "api_key");
    if (!shopId || !shopName || !apiKey)
        return std::nullopt;
    return SignedIn{*shopId, *shopName, *apiKey};
}

// Hidden passwords show "•" (U+2022) whatever the platform's style prefers.
class BulletPasswordStyle : public QProxyStyle
{
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return 0x2022;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// One save at a time across every login screen of the process: the stores must never hold a mix of two sign-ins.
bool gSaveInFlight = false;

} // namespace

// The printer logo on the accent gradient, scaled about its centre. Sized for the largest scale of the pulse, glow
// included, with a pixel to spare for the antialiased edge, so no part of it is ever clipped.
class PulsingLogo : public QWidget
{
public:
    explicit PulsingLogo(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("logo"));
        const int half = int(std::ceil(kPulseMax * (kLogoRadius + kGlowGrow + kGlowDrop) + 1));
        setFixedSize(2 * half, 2 * half);
    }

    void setScale(double scale)
    {
        _scale = scale;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(width() / 2.0, height() / 2.0);
        painter.scale(_scale, _scale);
        const double radius = kLogoRadius;
        QLinearGradient fill(-radius, -radius, radius, radius);
        fill.setColorAt(0, kAccentStart);
        fill.setColorAt(1, kAccentEnd);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x6C, 0x63, 0xFF, 60));
        painter.drawEllipse(QPointF(0, kGlowDrop), radius + kGlowGrow, radius + kGlowGrow);
        painter.setBrush(fill);
        painter.drawEllipse(QPointF(0, 0), radius, radius);
        const int icon = 40;
        theme::materialIcon(QStringLiteral("print"), Qt::white, icon).paint(&painter, -icon / 2, -icon / 2, icon, icon);
    }

private:
    double _scale = 1.0;
};

LoginScreen::LoginScreen(AppContext &context, QWidget *parent) : QWidget(parent), _context(context)
{
    setObjectName(QStringLiteral("LoginScreen"));
    setAttribute(Qt::WA_OpaquePaintEvent);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea { background: transparent; }"
        " QScrollBar:vertical { background: transparent; width: 8px; margin: 4px 2px; }"
        " QScrollBar::handle:vertical { background: rgba(255, 255, 255, 60); border-radius: 2px; min-height: 40px; }"
        " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);

    auto *page = new QWidget;
    page->setAutoFillBackground(false);
    page->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(kCardMargin, 16, kCardMargin, 16);
    pageLayout->setSpacing(0);
    pageLayout->addStretch(1);
    _slideSpacer = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    pageLayout->addItem(_slideSpacer);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    _card = new QFrame(page);
    _card->setObjectName(QStringLiteral("loginCard"));
    _card->setMaximumWidth(kCardMaxWidth - 2 * kCardMargin);
    _card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    row->addWidget(_card, 100);
    row->addStretch(1);
    pageLayout->addLayout(row);
    pageLayout->addStretch(1);
    scroll->setWidget(page);

    _buildCard();

    _bgController = backAndForth(this, "bgController", 8000);
    connect(_bgController, &QVariantAnimation::valueChanged, this, [this] { update(); });

    _cardController = new QVariantAnimation(this);
    _cardController->setObjectName(QStringLiteral("cardController"));
    _cardController->setStartValue(0.0);
    _cardController->setEndValue(1.0);
    _cardController->setDuration(900);
    connect(_cardController, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { _applyCardEntrance(value.toDouble()); });

    _pulseController = backAndForth(this, "pulseController", 2000);
    connect(_pulseController, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        static const QEasingCurve curve = easeInOut();
        _pulseAnim = kPulseMin + (kPulseMax - kPulseMin) * curve.valueForProgress(value.toDouble());
        _logo->setScale(_pulseAnim);
    });

    _applyCardEntrance(0.0);
    _logo->setScale(_pulseAnim);
    _bgController->start();
    _cardController->start();
    _pulseController->start();

    _redraw();
    _emailController->setFocus();
}

LoginScreen::~LoginScreen() = default;

void LoginScreen::_buildCard()
{
    _card->setStyleSheet(QStringLiteral("#loginCard { background: rgba(255, 255, 255, 20);"
                                        " border: 1px solid rgba(255, 255, 255, 38); border-radius: 24px; }"));
    auto *opacity = new QGraphicsOpacityEffect(_card);
    _card->setGraphicsEffect(opacity);

    _logo = new PulsingLogo(_card);
    // The circle stands 34 below the card's top edge and 22 above the title; the room the logo keeps around it for
    // the pulse comes out of those gaps, so the card is no taller for it.
    const int logoRoom = (_logo->height() - 2 * int(kLogoRadius)) / 2;
    auto *layout = new QVBoxLayout(_card);
    layout->setContentsMargins(32, 34 - logoRoom, 32, 22);
    layout->setSpacing(0);
    layout->addWidget(_logo, 0, Qt::AlignHCenter);
    layout->addSpacing(22 - logoRoom);

    auto *title = textLabel(QStringLiteral("Zelmora"), theme::uiFont(34, true), QStringLiteral("white"), _card);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    layout->addSpacing(4);

    QFont captionFont = theme::uiFont(12, true);
    captionFont.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    auto *caption =
        textLabel(QStringLiteral("AGENT CONSOLE"), captionFont, QStringLiteral("rgba(255, 255, 255, 150)"), _card);
    caption->setAlignment(Qt::AlignCenter);
    layout->addWidget(caption);
    layout->addSpacing(22);

    _errorBanner = new QFrame(_card);
    _errorBanner->setObjectName(QStringLiteral("errorBanner"));
    _errorBanner->setStyleSheet(QStringLiteral("#errorBanner { background: rgba(255, 82, 82, 30);"
                                               " border: 1px solid rgba(255, 82, 82, 100); border-radius: 12px; }"));
    auto *bannerLayout = new QHBoxLayout(_errorBanner);
    bannerLayout->setContentsMargins(12, 10, 12, 10);
    bannerLayout->setSpacing(10);
    auto *bannerIcon = new QLabel(_errorBanner);
    bannerIcon->setPixmap(theme::materialIcon(QStringLiteral("error_outline"), kErrorRed, 20).pixmap(20, 20));
    bannerIcon->setStyleSheet(QStringLiteral("background: transparent;"));
    bannerLayout->addWidget(bannerIcon, 0, Qt::AlignTop);
    _errorText = textLabel(QString(), theme::uiFont(13), kErrorRed.name(), _errorBanner);
    _errorText->setObjectName(QStringLiteral("errorText"));
    _errorText->setWordWrap(true);
    bannerLayout->addWidget(_errorText, 1);
    layout->addWidget(_errorBanner);
    layout->addSpacing(14);

    _emailController = new QLineEdit(_card);
    _emailController->setObjectName(QStringLiteral("emailField"));
    _emailController->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    layout->addWidget(_styledField(_emailController, QStringLiteral("Shop Email"), QStringLiteral("alternate_email")));
    layout->addSpacing(16);

    _passwordController = new QLineEdit(_card);
    _passwordController->setObjectName(QStringLiteral("passwordField"));
    _passwordController->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText);
    auto *bulletStyle = new BulletPasswordStyle;
    bulletStyle->setParent(_passwordController);
    _passwordController->setStyle(bulletStyle);
    layout->addWidget(_styledField(_passwordController, QStringLiteral("Password"), QStringLiteral("lock")));
    _eyeAction = _passwordController->addAction(QIcon(), QLineEdit::TrailingPosition);
    _eyeAction->setObjectName(QStringLiteral("eyeAction"));
    connect(_eyeAction, &QAction::triggered, this, [this] {
        _obscurePassword = !_obscurePassword;
        _redraw();
    });
    layout->addSpacing(24);

    _signInButton = new GradientButton(QStringLiteral("login"), QStringLiteral("Connect Agent"), _card);
    _signInButton->setObjectName(QStringLiteral("signInButton"));
    _signInButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _signInButton->setFixedHeight(54);
    layout->addWidget(_signInButton);
    layout->addSpacing(14);

    // One text button whose text mixes a plain and a bold, underlined part: a label drawn inside a flat button.
    auto *registerLink = new QPushButton(_card);
    registerLink->setObjectName(QStringLiteral("registerLink"));
    registerLink->setFlat(true);
    registerLink->setCursor(Qt::PointingHandCursor);
    registerLink->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
    auto *linkLayout = new QHBoxLayout(registerLink);
    linkLayout->setContentsMargins(8, 4, 8, 4);
    auto *linkText = textLabel(QStringLiteral("New user? <b><u>Register here</u></b>"), theme::uiFont(14),
                               kAccentEnd.name(), registerLink);
    linkText->setTextFormat(Qt::RichText);
    linkText->setAttribute(Qt::WA_TransparentForMouseEvents);
    linkLayout->addWidget(linkText, 0, Qt::AlignCenter);
    registerLink->setMinimumSize(linkText->sizeHint() + QSize(16, 8));
    layout->addWidget(registerLink, 0, Qt::AlignHCenter);
    layout->addSpacing(12);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(8);
    footer->addStretch(1);
    auto *dot = new QLabel(_card);
    dot->setFixedSize(6, 6);
    dot->setStyleSheet(QStringLiteral("background: rgba(76, 175, 80, 200); border-radius: 3px;"));
    footer->addWidget(dot, 0, Qt::AlignVCenter);
    footer->addWidget(textLabel(QStringLiteral("Secure Connection  \u2022  v1.0.0"), theme::uiFont(12),
                                QStringLiteral("rgba(255, 255, 255, 100)"), _card));
    footer->addStretch(1);
    layout->addLayout(footer);

    connect(_emailController, &QLineEdit::returnPressed, this, [this] { _handleLogin(); });
    connect(_passwordController, &QLineEdit::returnPressed, this, [this] { _handleLogin(); });
    connect(_signInButton, &QAbstractButton::clicked, this, [this] { _handleLogin(); });
    connect(registerLink, &QAbstractButton::clicked, this, &LoginScreen::_launchRegister);
    setTabOrder(_emailController, _passwordController);
    setTabOrder(_passwordController, _signInButton);
    setTabOrder(_signInButton, registerLink);
}

QWidget *LoginScreen::_styledField(QLineEdit *field, const QString &label, const QString &iconName)
{
    auto *box = new QWidget(_card);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(textLabel(label, theme::uiFont(13, true), QStringLiteral("rgba(255, 255, 255, 180)"), box));

    field->setParent(box);
    field->setFont(theme::uiFont(15));
    field->setMinimumHeight(50);
    field->setStyleSheet(QStringLiteral("QLineEdit { background: rgba(255, 255, 255, 18); color: white;"
                                        " border: 1px solid rgba(255, 255, 255, 38); border-radius: 12px;"
                                        " padding: 0 10px; selection-background-color: #6C63FF; }"
                                        " QLineEdit:focus { border: 1.5px solid #6C63FF; }"));
    field->addAction(theme::materialIcon(iconName, QColor(255, 255, 255, 150), 20), QLineEdit::LeadingPosition);
    layout->addWidget(field);
    return box;
}

void LoginScreen::_redraw()
{
    _errorBanner->setVisible(_loginError.has_value());
    _errorText->setText(_loginError.value_or(QString()));
    _signInButton->setBusy(_isLoading);
    _passwordController->setEchoMode(_obscurePassword ? QLineEdit::Password : QLineEdit::Normal);
    // An open eye offers to show the hidden password, a crossed-out one to hide it again.
    _eyeAction->setIcon(
        theme::materialIcon(_obscurePassword ? QStringLiteral("visibility") : QStringLiteral("visibility_off"),
                            QColor(255, 255, 255, 150), 20));
    _eyeAction->setToolTip(_obscurePassword ? QStringLiteral("Show password") : QStringLiteral("Hide password"));
}

void LoginScreen::_applyCardEntrance(double t)
{
    static const QEasingCurve curve(QEasingCurve::OutCubic);
    const double eased = curve.valueForProgress(t);
    _cardFade = eased;
    _cardSlide = 0.08 * _card->height() * (1.0 - eased);
    auto *opacity = static_cast<QGraphicsOpacityEffect *>(_card->graphicsEffect());
    opacity->setOpacity(_cardFade);
    // Once fully opaque the effect only costs an off-screen pass per frame.
    opacity->setEnabled(_cardFade < 1.0);
    // The card sits between two equal stretches, so a spacer twice the offset above it moves it down by the offset.
    _slideSpacer->changeSize(0, qRound(2 * _cardSlide), QSizePolicy::Minimum, QSizePolicy::Fixed);
    _card->parentWidget()->layout()->invalidate();
}

bool LoginScreen::_isShown() const
{
    const ScreenStack *stack = ScreenStack::of(this);
    return stack && stack->contains(this);
}

void LoginScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double t = _bgController->currentValue().toDouble();

    QLinearGradient background(rect().topLeft(), rect().bottomRight());
    for (int i = 0; i < 3; ++i)
        background.setColorAt(i * 0.5, lerp(kStops[i].from, kStops[i].to, t));
    painter.fillRect(rect(), background);

    const QPointF drift(20 * std::sin(2 * std::numbers::pi * t), 15 * std::cos(2 * std::numbers::pi * t));
    painter.setPen(Qt::NoPen);
    for (const Circle &circle : kCircles) {
        painter.setBrush(circle.color);
        painter.drawEllipse(QPointF(circle.x * width(), circle.y * height()) + drift, circle.radius, circle.radius);
    }
}

void LoginScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!_focusedOnce) {
        _focusedOnce = true;
        _emailController->setFocus();
    }
}

QCoro::Task<void> LoginScreen::_handleLogin()
{
    // The fields' Enter is not tied to the button: a submission during an attempt is ignored, so one screen never
    // runs two attempts.
    if (_isLoading)
        co_return;
    _isLoading = true;
    _loginError.reset();
    _redraw();

    // Everything the rest needs is taken now: after a wait the screen may be gone.
    QPointer<LoginScreen> self(this);
    AppContext &context = _context;
    ApiService &api = context.jobManager.apiService();
    const QString email = _emailController->text().trimmed();
    const QString password = _passwordController->text();

    const Answer answer = co_await api.login(email, password);
    const auto fail = [&self](const QString &message) {
        if (!self || !self->_isShown())
            return;
        self->_loginError = message;
        self->_isLoading = false;
        self->_redraw();
    };

    if (!isSuccess(answer)) {
        fail(textOf(answer, "message").value_or(kLoginFailed));
        co_return;
    }
    const std::optional<SignedIn> values = signedInValues(answer);
    if (!values) {
        fail(kIncompleteAnswer);
        co_return;
    }
    if (gSaveInFlight) {
        fail(QStringLiteral("Another sign-in is being saved. Try again in a moment."));
        co_return;
    }

    gSaveInFlight = true;
    const QString saveError = co_await context.signInStore.save(values->shopId, values->shopName, values->apiKey);
    if (!saveError.isEmpty()) {
        // Not signed in: the shop id already written goes again (a saved id without its key would open the
        // dashboard at the next start), and the client keeps its earlier values.
        co_await context.signInStore.clear();
        gSaveInFlight = false;
        fail(QStringLiteral("Could not save the sign-in: ") + saveError);
        co_return;
    }
    gSaveInFlight = false;

    api.setShopId(values->shopId);
    api.setShopName(values->shopName);
    api.setApiKey(values->apiKey);
    // The shop's own rates and UPI id, as it last pushed them from this PC: read without waiting (the settings screen
    // and the first poll wait for it).
    context.jobManager.loadShopPricing();
    if (!self || !self->_isShown())
        co_return;
    ScreenStack::of(self)->replace(makeDashboard(context), ScreenStack::Transition::Fade, 600);
}

void LoginScreen::_launchRegister()
{
    const QUrl page(_context.jobManager.apiService().baseUrl() + QStringLiteral("/shop/register.php"));
    if (_context.urlOpener.open(page) || !_isShown())
        return;
    _loginError = QStringLiteral("Could not launch registration page");
    _redraw();
}

QWidget *makeLoginScreen(AppContext &context)
{
    return new LoginScreen(context);
}

} // namespace zelmora::ui
