// The program itself, started where no display can be opened: one line on standard
// error that says how to give it one, and exit code 1 instead of Qt's abort.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include "setup/display_guard.h"
#include "tests/setup/dialog_test_support.h"

class ProgramTest : public QObject {
  Q_OBJECT
 private slots:
  void NoDisplayIsOneLine_data() {
    QTest::addColumn<QString>("platform");  // "" leaves QT_QPA_PLATFORM unset
    QTest::newRow("default platform, no DISPLAY") << "";
    QTest::newRow("xcb, no DISPLAY") << "xcb";
    QTest::newRow("wayland, no WAYLAND_DISPLAY") << "wayland";
    QTest::newRow("no such platform") << "no-such-platform";
  }
  void NoDisplayIsOneLine() {
    QFETCH(QString, platform);
    ScopedRegistry registry;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      environment.remove(QString::fromLatin1(name));
    }
    if (!platform.isEmpty()) environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), registry.Folder());
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(TORVANESETUP_PATH), QStringList());
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(program.readAllStandardError()), QString::fromUtf8(kNoDisplayLine));
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
  }
};

SETUP_TEST_MAIN(ProgramTest)
#include "program_test.moc"
