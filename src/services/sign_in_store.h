#pragma once

#include "services/shop_printers.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace zelmora {

class Preferences;
class SecretStore;

struct SavedSignIn
{
    std::optional<QString> shopId;
    std::optional<QString> shopName;
    std::optional<QString> apiKey;
};

// The saved sign-in across the two per-user stores: shop id and name in the preferences, the api key only in the
// protected secret store.
class SignInStore
{
public:
    SignInStore(Preferences &preferences, SecretStore &secrets);

    // Reads the saved sign-in. A plain "api_key" in the preferences (written by an older agent) is moved into the
    // secret store; when both hold one, the protected one wins and the plain one goes. When the secret store cannot be
    // read, both stores are left alone and the plain key (if any) serves for this run.
    QCoro::Task<SavedSignIn> restore();

    // Completes once all three values are stored. Gives the empty text on success, else what failed.
    QCoro::Task<QString> save(QString shopId, QString shopName, QString apiKey);

    // Removes every preference of the shop (print mode included) and the protected api key; the printers chosen stay,
    // since they belong to this PC rather than to the shop's sign-in. Empty text on success.
    QCoro::Task<QString> clear();

    std::optional<QString> printMode() const;
    void setPrintMode(const QString &mode);
    // "printer_gray" and "printer_color": a printer's id, or empty (or none) for the system's default printer.
    ShopPrinters printers() const;
    // False when the preferences could not be written.
    bool setPrinters(const ShopPrinters &choice);

private:
    Preferences &_preferences;
    SecretStore &_secrets;
};

} // namespace zelmora
