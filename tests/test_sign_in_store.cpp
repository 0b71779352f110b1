/*
 * Checks that SignInStore keeps a sign-in in two places, the shop details in plain Preferences and
 * the api key in a secret store, without losing or exposing the key. The storage tests put state
 * into those two stores, call restore() through a SignInStore built over them, and then look into
 * both stores directly. Cases that must work for real use the desktop keyring, while failed reads,
 * failed writes and entries of older agents use substitute stores. Asynchronous calls are driven
 * to their end with QCoro::waitFor, so the steps run strictly in order.
 */
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "services/sign_in_store.h"
#include "support/log_capture.h"
#include "support/memory_secret_store.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace zelmora;

namespace {

// A store that refuses every write, as a locked or missing keyring would.
class RefusingSecretStore : public SecretStore
{
public:
    QCoro::Task<SecretRead> read(QString) override { co_return SecretRead{}; }
    // The returned text is the error and an empty string means success, which is why successful
    // calls elsewhere are compared with QString().
    QCoro::Task<QString> write(QString, QString) override { co_return QStringLiteral("keyring is locked"); }
    QCoro::Task<QString> remove(QString) override { co_return QString(); }
};

// A file that cannot be opened reads as empty text, so saveRestoreClear first checks that expected
// entries are present before it relies on others being absent.
QString fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

// Qt Test runs init() and cleanup() around each test function, and again for each data row, so
// rows cannot see each other's keys or settings. A slot ending in _data feeds the slot of the same
// name without the suffix.
class TestSignInStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void saveRestoreClear();
    void plainKeyIsMoved_data();
    void plainKeyIsMoved();
    void refusedSecretStoreLosesNothing();
    void unreadableSecretStoreLosesNothing_data();
    void unreadableSecretStoreLosesNothing();
    void olderEntryIsAdoptedOnlyWhenSignedIn_data();
    void olderEntryIsAdoptedOnlyWhenSignedIn();
    void olderAgentsMark_data();
    void olderAgentsMark();

private:
    std::unique_ptr<QTemporaryDir> _settingsDir;
    // The real keyring, under a service name of the test's own so a developer's saved sign-in is never touched.
    KeychainSecretStore _keyring{QStringLiteral("Zelmora Agent Test %1").arg(QCoreApplication::applicationPid())};
};

void TestSignInStore::init()
{
    // Assigning the new folder deletes the one from the previous run of init(), along with its
    // settings.
    _settingsDir = std::make_unique<QTemporaryDir>();
    // QSettings applies a path only to objects created afterwards, so this has to happen before a
    // test constructs its Preferences.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, _settingsDir->path());
    // Usually nothing is stored under this process's service name, so removing a missing entry has
    // to report success or no test could start.
    QCOMPARE(QCoro::waitFor(_keyring.remove("api_key")), QString());
}

// Runs after a failed test too, so no test key stays behind in the real keyring.
void TestSignInStore::cleanup()
{
    QCoro::waitFor(_keyring.remove("api_key"));
}

void TestSignInStore::saveRestoreClear()
{
    Preferences preferences;
    SignInStore store(preferences, _keyring);
    QCOMPARE(QCoro::waitFor(store.save("shop 1", "", "k-123")), QString());
    store.setPrintMode("Zerox");

    // Reads the raw settings file rather than asking Preferences, because the point is what lies
    // on disk: the shop entries must be there, the key under neither its name nor its value.
    const QString file = fileText(preferences.location());
    QVERIFY2(file.contains("shop_id") && file.contains("shop_name"), qPrintable(file));
    QVERIFY2(!file.contains("api_key") && !file.contains("k-123"), qPrintable(file));
    QCOMPARE(QCoro::waitFor(_keyring.read("api_key")).value, QStringLiteral("k-123"));

    // A second store object reads what the first wrote, as the next process start would.
    Preferences reopened;
    SignInStore next(reopened, _keyring);
    const SavedSignIn saved = QCoro::waitFor(next.restore());
    QCOMPARE(saved.shopId, QStringLiteral("shop 1"));
    QCOMPARE(saved.shopName, QString("")); // an empty name is a name
    QCOMPARE(saved.apiKey, QStringLiteral("k-123"));
    QCOMPARE(next.printMode(), QStringLiteral("Zerox"));

    QCOMPARE(QCoro::waitFor(next.clear()), QString());
    // Another SignInStore does the reading, so the result cannot come from anything `next` still
    // remembers.
    const SavedSignIn cleared = QCoro::waitFor(SignInStore(reopened, _keyring).restore());
    QVERIFY(!cleared.shopId && !cleared.shopName && !cleared.apiKey);
    // The print mode belongs to the sign-in: clear() drops it together with the shop and the key.
    QVERIFY(!next.printMode());
    QVERIFY(!QCoro::waitFor(_keyring.read("api_key")).value);
}

// "-" stands for a missing entry because an empty string is itself a valid key, as the last row
// shows.
void TestSignInStore::plainKeyIsMoved_data()
{
    QTest::addColumn<QString>("plain");  // "-" for none
    QTest::addColumn<QString>("secret"); // "-" for none
    QTest::addColumn<QString>("restored");
    QTest::newRow("plain only: moved") << "plain-key"
                                       << "-"
                                       << "plain-key";
    QTest::newRow("both: protected wins") << "plain-key"
                                          << "safe-key"
                                          << "safe-key";
    QTest::newRow("protected only") << "-"
                                    << "safe-key"
                                    << "safe-key";
    QTest::newRow("empty plain key is a key") << ""
                                              << "-"
                                              << "";
}

// restore() also migrates. With "plain-key" in the preferences and nothing in the keyring, it
// returns "plain-key", files it in the keyring and deletes the plain entry. With "safe-key"
// already in the keyring, that one is returned and kept, and the plain entry is still deleted.
void TestSignInStore::plainKeyIsMoved()
{
    QFETCH(QString, plain);
    QFETCH(QString, secret);
    QFETCH(QString, restored);
    Preferences preferences;
    preferences.setText("shop_id", "s1");
    if (plain != "-")
        preferences.setText("api_key", plain);
    QVERIFY(preferences.sync());
    if (secret != "-")
        QCOMPARE(QCoro::waitFor(_keyring.write("api_key", secret)), QString());

    const SavedSignIn saved = QCoro::waitFor(SignInStore(preferences, _keyring).restore());
    QCOMPARE(saved.apiKey, std::optional<QString>(restored));
    QCOMPARE(saved.shopId, QStringLiteral("s1"));
    QCOMPARE(QCoro::waitFor(_keyring.read("api_key")).value, std::optional<QString>(restored));
    // A new Preferences object shows that the removal was stored, not just made in the object
    // restore() worked on.
    QVERIFY(!Preferences().text("api_key"));
    QVERIFY2(!fileText(preferences.location()).contains("api_key"), qPrintable(fileText(preferences.location())));
}

// The plain entry may go only once the secret store has accepted the key. Deleting it first would
// destroy the sole copy when the write fails, so here restore() must return the key and leave it
// where it was.
void TestSignInStore::refusedSecretStoreLosesNothing()
{
    RefusingSecretStore refusing;
    Preferences preferences;
    preferences.setText("api_key", "only-copy");
    QVERIFY(preferences.sync());

    const SavedSignIn saved = QCoro::waitFor(SignInStore(preferences, refusing).restore());
    QCOMPARE(saved.apiKey, QStringLiteral("only-copy"));
    QCOMPARE(Preferences().text("api_key"), QStringLiteral("only-copy"));

    // Saving is not done until the key is protected, so the caller hears of the failure.
    QCOMPARE(QCoro::waitFor(SignInStore(preferences, refusing).save("s", "n", "k")),
             QStringLiteral("keyring is locked"));
}

void TestSignInStore::unreadableSecretStoreLosesNothing_data()
{
    QTest::addColumn<QString>("plain");  // "-" for none
    QTest::addColumn<QString>("secret"); // what the keyring holds, "-" for nothing
    QTest::addColumn<QString>("afterUnlock");
    QTest::newRow("both: protected survives") << "plain-key"
                                              << "safe-key"
                                              << "safe-key";
    QTest::newRow("plain only: moved once readable") << "plain-key"
                                                     << "-"
                                                     << "plain-key";
    QTest::newRow("protected only") << "-"
                                    << "safe-key"
                                    << "safe-key";
}

// Runs restore() twice over the same stores, first with reads failing, then with reads working. In
// the first row the locked run returns "plain-key" and changes nothing; the second returns
// "safe-key" and removes the plain entry.
void TestSignInStore::unreadableSecretStoreLosesNothing()
{
    QFETCH(QString, plain);
    QFETCH(QString, secret);
    QFETCH(QString, afterUnlock);
    const auto value = [](const QString &text) { return text == "-" ? std::nullopt : std::optional<QString>(text); };
    // The session keyring itself cannot be locked here: the tests running beside this one share it.
    MemorySecretStore keyring;
    keyring.readError = QStringLiteral("keyring is locked");
    if (secret != "-")
        keyring.values.insert("api_key", secret);
    Preferences preferences;
    preferences.setText("shop_id", "s1");
    if (plain != "-")
        preferences.setText("api_key", plain);
    QVERIFY(preferences.sync());

    // Has to exist before restore() runs, since the error is logged during that call.
    LogCapture log;
    const SavedSignIn unread = QCoro::waitFor(SignInStore(preferences, keyring).restore());
    // This run signs in with the plain key; neither copy is touched.
    QCOMPARE(unread.apiKey, value(plain));
    QCOMPARE(unread.shopId, QStringLiteral("s1"));
    // The default "-" matches the column's mark for nothing, so this also fails if a key was
    // written while reads failed. Such a write could replace a protected key that nobody had been
    // able to see.
    QCOMPARE(keyring.values.value("api_key", "-"), secret);
    QCOMPARE(Preferences().text("api_key"), value(plain));
    const QStringList lines = log.messages("zelmora.startup", QtCriticalMsg);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith("Could not read the api key from the secret store: keyring is locked"),
             qPrintable(lines.first()));
    if (plain != "-")
        QVERIFY(!lines.first().contains(plain)); // the key itself is never logged

    // The next start reads the keyring and applies the usual rule.
    keyring.readError.clear();
    const SavedSignIn next = QCoro::waitFor(SignInStore(preferences, keyring).restore());
    QCOMPARE(next.apiKey, afterUnlock);
    QCOMPARE(keyring.values.value("api_key"), afterUnlock);
    QVERIFY(!Preferences().text("api_key"));
}

void TestSignInStore::olderEntryIsAdoptedOnlyWhenSignedIn_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("signed in") << true;
    QTest::newRow("signed out") << false;
}

// An entry under the older name is moved, not copied: after adoption it is in `values` and gone
// from `older`. When signed out, it stays in `older` and no key is returned.
void TestSignInStore::olderEntryIsAdoptedOnlyWhenSignedIn()
{
    QFETCH(bool, signedIn);
    // A key filed under the name an older agent used, which other programs may use too.
    MemorySecretStore secrets;
    secrets.older.insert("api_key", "older-key");
    Preferences preferences;
    // The saved shop id is the sole difference between the two rows, so it alone decides whether
    // the agent counts as signed in.
    if (signedIn)
        preferences.setText("shop_id", "s1");
    QVERIFY(preferences.sync());

    const SavedSignIn saved = QCoro::waitFor(SignInStore(preferences, secrets).restore());
    // Only an agent that was signed in can have filed it there; a signed-out one leaves another program's entry be.
    QCOMPARE(saved.apiKey, signedIn ? std::optional<QString>("older-key") : std::nullopt);
    QCOMPARE(secrets.values.value("api_key"), signedIn ? QStringLiteral("older-key") : QString());
    QCOMPARE(secrets.older.contains("api_key"), !signedIn);
}

// Each row after the first changes a single fact of the accepted credential, so a check dropped
// from carriesOlderAgentMark makes a row fail. For example, one attribute instead of none is
// enough to lose the mark.
void TestSignInStore::olderAgentsMark_data()
{
    QTest::addColumn<bool>("generic");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<bool>("enterprise");
    QTest::addColumn<int>("attributes");
    QTest::addColumn<bool>("marked");
    // Exactly what QtKeychain writes for a generic credential.
    QTest::newRow("written by an older agent") << true << "QtKeychain"
                                               << "" << true << 0 << true;
    QTest::newRow("no comment") << true << ""
                                << "" << true << 0 << false;
    QTest::newRow("another comment") << true << "Backup tool"
                                     << "" << true << 0 << false;
    QTest::newRow("a user name") << true << "QtKeychain"
                                 << "admin" << true << 0 << false;
    QTest::newRow("kept on this machine only") << true << "QtKeychain"
                                               << "" << false << 0 << false;
    QTest::newRow("with attributes") << true << "QtKeychain"
                                     << "" << true << 1 << false;
    QTest::newRow("not generic") << false << "QtKeychain"
                                 << "" << true << 0 << false;
}

void TestSignInStore::olderAgentsMark()
{
    QFETCH(bool, generic);
    QFETCH(QString, comment);
    QFETCH(QString, userName);
    QFETCH(bool, enterprise);
    QFETCH(int, attributes);
    QFETCH(bool, marked);
    // The facts are passed by position, and comment and userName are both strings, so swapping
    // them would still compile. The decision needs only these values, no real credential.
    QCOMPARE(carriesOlderAgentMark(CredentialFacts{generic, comment, userName, enterprise, attributes}), marked);
}

// The tests open no windows, so a QCoreApplication suffices, and it supplies the event loop that
// waitFor() runs on. The moc include below is needed because the Q_OBJECT class is defined in a
// .cpp file.
QTEST_GUILESS_MAIN(TestSignInStore)
#include "test_sign_in_store.moc"
