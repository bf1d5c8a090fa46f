// Install and Uninstall with the real filter module of the build folder, against the
// web proxy's administration store in a private registry file.
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include "filter/core/settings.h"
#include "host/admin/admin_install.h"
#include "host/admin/admin_store.h"
#include "setup/setup_dialog.h"
#include "tests/setup/dialog_test_support.h"

namespace reg = platform::registry;

namespace {

// This folder serves both as the dialog's module folder and, through the same macro, as the folder
// given to InstallAdministration.
const QString kProgramFolder = QStringLiteral(PROGRAM_FOLDER);

// Whether a module named so is mapped into this process.
bool Mapped(const char* name) {
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (!maps.open(QIODevice::ReadOnly)) return true;
  // The slash and the newline pin down the whole file name at the end of a line: a mapped
  // /usr/lib/libTorvane.so would not count as Torvane.so.
  return maps.readAll().contains(QByteArray("/") + name + '\n');
}

void Click(QWidget* dialog, int id) {
  QTest::mouseClick(Control<QPushButton>(dialog, id), Qt::LeftButton);
}

}  // namespace

// Qt Test runs the slots in the order of their declaration, and MissingModuleOrAdapters has to
// stay first. Adapters left in the process by a later test could satisfy the lone copy of the
// module, and its expected load failure would not occur.
class RealModuleTest : public QObject {
  Q_OBJECT
 private slots:
  // First, while no adapter library has been loaded into this process: the module is
  // found beside its adapters only.
  void MissingModuleOrAdapters_data() {
    QTest::addColumn<bool>("copyModule");
    QTest::newRow("no Torvane.so") << false;
    QTest::newRow("Torvane.so without its adapter libraries") << true;
  }
  void MissingModuleOrAdapters() {
    QFETCH(bool, copyModule);
    // This guards the order of the tests: it fails at once if an adapter is already loaded, before
    // the result below could mislead.
    QVERIFY(!Mapped("libVantlow.so"));
    ScopedRegistry registry;
    QString folder = registry.Folder() + QStringLiteral("/install");
    QVERIFY(QDir().mkpath(folder));
    if (copyModule) {
      QVERIFY(QFile::copy(kProgramFolder + QStringLiteral("/Torvane.so"),
                          folder + QStringLiteral("/Torvane.so")));
    }
    // The host is set up although no filter gets registered. A failure can then only come from
    // loading the module, not from a missing host as in InstallWithoutAHostSavesNothing.
    QCOMPARE(admin::InstallAdministration(admin::kGeneration2004, PROGRAM_FOLDER), 0L);
    ModalAnswerer answerer;
    CSetupDialog dialog(folder);
    QVERIFY(ShowDialog(&dialog));
    Click(&dialog, 1000);
    QCOMPARE(answerer.Messages(), QStringList{QStringLiteral("LoadLibrary failed")});
    QVERIFY(reg::ListValues(kConfigurationKey).empty());
    QVERIFY(admin::ReadWebFilters().empty());
    QVERIFY(!Mapped("Torvane.so"));
  }

  void InstallAndUninstallWithARegisteredHost() {
    ScopedRegistry registry;
    QCOMPARE(admin::InstallAdministration(admin::kGeneration2004, PROGRAM_FOLDER), 0L);
    ModalAnswerer answerer;
    CSetupDialog dialog(kProgramFolder);
    QVERIFY(ShowDialog(&dialog));
    TypeInto(&dialog, 1026, QStringLiteral("/usr/bin/"));

    Click(&dialog, 1000);
    QCOMPARE(answerer.Messages(), QStringList());
    std::vector<admin::WebFilterRecord> filters = admin::ReadWebFilters();
    QCOMPARE(filters.size(), size_t{1});
    // The entry holds the bare file name, not the full path of the module in the program folder.
    QCOMPARE(filters[0].szRelativePath, std::string("Torvane.so"));
    QCOMPARE(reg::ListValues(kConfigurationKey).size(), size_t{22});  // every value Save writes
    QCOMPARE(StoredValue("ClamAVDirectory")->AsText(), std::string("/usr/bin/"));
    QVERIFY(!Mapped("Torvane.so"));

    // Installing again keeps one entry.
    Click(&dialog, 1000);
    QCOMPARE(admin::ReadWebFilters().size(), size_t{1});

    Click(&dialog, 1001);
    QCOMPARE(answerer.Messages(), QStringList());
    QVERIFY(admin::ReadWebFilters().empty());
    QVERIFY(reg::ListValues(kConfigurationKey).empty());
    // Uninstall takes away the filter's entry but must leave the host's own administration in
    // place.
    QVERIFY(admin::IsAdministrationInstalled(admin::kGeneration2004));
    QCOMPARE(Text(&dialog, 1026), QStringLiteral("/usr/bin/"));
    QVERIFY(!Mapped("Torvane.so"));
  }

  // InstallAdministration is deliberately not called here, so the module loads but its
  // registration fails, and Install must then skip saving.
  void InstallWithoutAHostSavesNothing() {
    ScopedRegistry registry;
    ModalAnswerer answerer;
    CSetupDialog dialog(kProgramFolder);
    QVERIFY(ShowDialog(&dialog));
    TypeInto(&dialog, 1026, QStringLiteral("/usr/bin/"));
    Click(&dialog, 1000);
    QCOMPARE(answerer.Messages(), QStringList{QStringLiteral("Registering failed")});
    QVERIFY(answerer.OnlyOkButtons());
    QVERIFY(reg::ListValues(kConfigurationKey).empty());
    QVERIFY(admin::ReadWebFilters().empty());
    // Uninstall has nothing to remove, and succeeds.
    StoreText("ClamAVDirectory", "/usr/bin/");
    Click(&dialog, 1001);
    // The list of messages keeps growing over the test. The one entry is still that of the Install
    // above, so Uninstall has added none.
    QCOMPARE(answerer.Messages(), QStringList{QStringLiteral("Registering failed")});
    QVERIFY(reg::ListValues(kConfigurationKey).empty());
  }
};

SETUP_TEST_MAIN(RealModuleTest)
#include "real_module_test.moc"
