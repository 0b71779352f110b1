#pragma once

#include "ui/app_context.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QSpacerItem;
class QVariantAnimation;

namespace zelmora::ui {

class GradientButton;
class PulsingLogo;

// Where the operator signs the agent in with the shop's e-mail address and password. The widget is its own state:
// it owns the text holders and the three animation drivers, so removing the screen stops its animations.
class LoginScreen : public QWidget
{
    Q_OBJECT

public:
    explicit LoginScreen(AppContext &context, QWidget *parent = nullptr);
    ~LoginScreen() override;

    bool isLoading() const { return _isLoading; }
    bool obscurePassword() const { return _obscurePassword; }
    const std::optional<QString> &loginError() const { return _loginError; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Started without waiting; an attempt under way makes further calls (Enter in a field) do nothing.
    QCoro::Task<void> _handleLogin();
    void _launchRegister();
    QWidget *_styledField(QLineEdit *field, const QString &label, const QString &iconName);
    void _buildCard();
    void _redraw();
    void _applyCardEntrance(double t);
    bool _isShown() const;

    AppContext &_context;

    QLineEdit *_emailController = nullptr;
    QLineEdit *_passwordController = nullptr;
    bool _isLoading = false;
    bool _obscurePassword = true;
    std::optional<QString> _loginError;

    QVariantAnimation *_bgController = nullptr;
    QVariantAnimation *_cardController = nullptr;
    QVariantAnimation *_pulseController = nullptr;
    double _cardFade = 0.0;
    double _cardSlide = 0.0; // logical pixels below the card's place
    double _pulseAnim = 0.9;

    QFrame *_card = nullptr;
    QSpacerItem *_slideSpacer = nullptr;
    PulsingLogo *_logo = nullptr;
    QFrame *_errorBanner = nullptr;
    QLabel *_errorText = nullptr;
    QAction *_eyeAction = nullptr;
    GradientButton *_signInButton = nullptr;
    bool _focusedOnce = false;
};

} // namespace zelmora::ui
