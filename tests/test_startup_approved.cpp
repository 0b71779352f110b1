// How the login-item switch reads Task Manager's own start-up switch. Plain decisions, checked on every platform; the
// registry side runs in the Windows tests.
#include "platform/windows/run_key_login_item.h"

#include <QTest>

using namespace zelmora;

class TestStartupApproved : public QObject
{
    Q_OBJECT

private slots:
    void switchReadsAsTheSystemStartsIt_data();
    void switchReadsAsTheSystemStartsIt();
    void enabledFormIsWhatTheShellWrites();
};

// QTest keeps each data cell in a QVariant, which accepts a type only once it is declared as a
// metatype. The declaration must therefore stand before the first addColumn of this type.
Q_DECLARE_METATYPE(std::optional<QByteArray>)

void TestStartupApproved::switchReadsAsTheSystemStartsIt_data()
{
    QTest::addColumn<bool>("runValue");
    QTest::addColumn<std::optional<QByteArray>>("approval");
    QTest::addColumn<bool>("enabled");
    // The result holds a value even for an empty list. So bytes({}) is an approval value that
    // exists with no bytes in it, while std::optional<QByteArray>() in the rows is no approval
    // value at all.
    const auto bytes = [](std::initializer_list<unsigned char> list) {
        QByteArray value;
        for (unsigned char byte : list)
            value.append(char(byte));
        return std::optional<QByteArray>(value);
    };
    // Disabled in Task Manager: 03 and a time stamp of when.
    const auto disabledAt = bytes({0x03, 0, 0, 0, 0x5c, 0x1d, 0x8b, 0x3a, 0x27, 0x4f, 0xd9, 0x01});

    QTest::newRow("no Run value") << false << std::optional<QByteArray>() << false;
    QTest::newRow("Run value, never touched in Task Manager") << true << std::optional<QByteArray>() << true;
    QTest::newRow("enabled (02)") << true << bytes({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) << true;
    QTest::newRow("enabled (06)") << true << bytes({0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) << true;
    QTest::newRow("disabled (03)") << true << disabledAt << false;
    QTest::newRow("disabled (07)") << true << bytes({0x07, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}) << false;
    // The time stamp is not needed for the decision: 03 alone, without the eleven bytes after it,
    // already reads as disabled.
    QTest::newRow("disabled, first byte alone") << true << bytes({0x03}) << false;
    QTest::newRow("empty value") << true << bytes({}) << true;
    // Odd first bytes are not disabled as such: 01 is odd like 03 and 07 but counts as enabled,
    // because a form that is not known must not hide a Run value that is there.
    QTest::newRow("unknown form") << true << bytes({0x01, 0, 0, 0}) << true;
    // Task Manager's switch alone starts nothing.
    QTest::newRow("enabled switch, no Run value") << false << bytes({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) << false;
    QTest::newRow("disabled switch, no Run value") << false << disabledAt << false;
}

void TestStartupApproved::switchReadsAsTheSystemStartsIt()
{
    QFETCH(bool, runValue);
    QFETCH(std::optional<QByteArray>, approval);
    QFETCH(bool, enabled);
    QCOMPARE(startsAtLogIn(runValue, decodeStartupApproval(approval)), enabled);
}

void TestStartupApproved::enabledFormIsWhatTheShellWrites()
{
    const QByteArray value = startupApprovedEnabledValue();
    // 24 hex digits make twelve bytes, 02 and eleven zeros, the same value as in the row "enabled
    // (02)".
    QCOMPARE(value, QByteArray::fromHex("020000000000000000000000"));
    // Written back, the switch reads as on again.
    QCOMPARE(decodeStartupApproval(value), StartupApproval::Enabled);
}

QTEST_APPLESS_MAIN(TestStartupApproved)
#include "test_startup_approved.moc"
