#include "services/sign_in_store.h"

#include "logging.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"

namespace zelmora {

namespace {
const QString kShopId = QStringLiteral("shop_id");
const QString kShopName = QStringLiteral("shop_name");
const QString kApiKey = QStringLiteral("api_key");
const QString kPrintMode = QStringLiteral("print_mode");
const QString kPrinterGray = QStringLiteral("printer_gray");
const QString kPrinterColor = QStringLiteral("printer_color");
} // namespace

SignInStore::SignInStore(Preferences &preferences, SecretStore &secrets) : _preferences(preferences), _secrets(secrets)
{}

QCoro::Task<SavedSignIn> SignInStore::restore()
{
    SavedSignIn saved;
    saved.shopId = _preferences.text(kShopId);
    saved.shopName = _preferences.text(kShopName);

    const SecretRead secret = co_await _secrets.read(kApiKey);
    const std::optional<QString> plain = _preferences.text(kApiKey);
    if (!secret.error.isEmpty()) {
        // A store that cannot be read (locked, unreachable) may still hold a key: writing the plain one over it, or
        // deleting the plain one, could lose the only good copy. Both stay as they are until a start that can read.
        QString line = QStringLiteral("Could not read the api key from the secret store: ") + secret.error;
        if (plain)
            line += QStringLiteral("; using the key in the preferences until it can be moved at a later start");
        qCCritical(lcStartup).noquote() << line;
        saved.apiKey = plain;
        co_return saved;
    }

    if (!secret.value && !plain && saved.shopId) {
        // Signed in, yet no key under today's name: an older agent filed it under a name of its own. Asked only then,
        // since that older name may belong to another program too.
        const SecretRead older = co_await _secrets.adoptOlderEntry(kApiKey);
        if (!older.error.isEmpty())
            qCCritical(lcStartup).noquote() << "Could not move the api key to its own entry: " + older.error;
        saved.apiKey = older.value;
        co_return saved;
    }
    if (secret.value) {
        saved.apiKey = secret.value;
    } else if (plain) {
        saved.apiKey = plain;
        const QString error = co_await _secrets.write(kApiKey, *plain);
        if (!error.isEmpty()) {
            // Deleting the only copy would sign the shop out for good; keep it until the move can succeed.
            qCCritical(lcStartup).noquote() << "Could not move the api key into the secret store: " + error;
            co_return saved;
        }
    }
    if (plain) {
        _preferences.remove(kApiKey);
        _preferences.sync();
    }
    co_return saved;
}

QCoro::Task<QString> SignInStore::save(QString shopId, QString shopName, QString apiKey)
{
    _preferences.setText(kShopId, shopId);
    _preferences.setText(kShopName, shopName);
    if (!_preferences.sync())
        co_return QStringLiteral("Could not write the preferences at %1").arg(_preferences.location());
    co_return co_await _secrets.write(kApiKey, apiKey);
}

QCoro::Task<QString> SignInStore::clear()
{
    const ShopPrinters kept = printers();
    const bool hadPrinters = _preferences.text(kPrinterGray) || _preferences.text(kPrinterColor);
    _preferences.clear();
    if (hadPrinters) {
        _preferences.setText(kPrinterGray, kept.gray);
        _preferences.setText(kPrinterColor, kept.color);
    }
    const bool preferencesWritten = _preferences.sync();
    const QString secretError = co_await _secrets.remove(kApiKey);
    if (!preferencesWritten)
        co_return QStringLiteral("Could not write the preferences at %1").arg(_preferences.location());
    co_return secretError;
}

std::optional<QString> SignInStore::printMode() const
{
    return _preferences.text(kPrintMode);
}

void SignInStore::setPrintMode(const QString &mode)
{
    _preferences.setText(kPrintMode, mode);
    _preferences.sync();
}

ShopPrinters SignInStore::printers() const
{
    return {_preferences.text(kPrinterGray).value_or(QString()), _preferences.text(kPrinterColor).value_or(QString())};
}

bool SignInStore::setPrinters(const ShopPrinters &choice)
{
    _preferences.setText(kPrinterGray, choice.gray);
    _preferences.setText(kPrinterColor, choice.color);
    return _preferences.sync();
}

} // namespace zelmora
