#include "setup/setup_dialog.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "setup/about_dialog.h"
#include "setup/message_box.h"
#include "setup/program_icon.h"
#include "setup/spin_button.h"

namespace {

QString Name(int id) { return QString::number(id); }

QGroupBox* Group(const char* title, QLayout* content) {
  auto* group = new QGroupBox(QString::fromUtf8(title));
  group->setLayout(content);
  return group;
}

QLabel* WrappedText(const char* text) {
  auto* label = new QLabel(QString::fromUtf8(text));
  label->setWordWrap(true);
  return label;
}

}  // namespace

CSetupDialog::CSetupDialog(QString szModuleFolder, QWidget* parent)
    : QDialog(parent), m_szModuleFolder(std::move(szModuleFolder)) {
  setWindowTitle(QStringLiteral("Install Tool for Torvane.so"));
  setWindowIcon(ProgramIcon());

  // Linux offers no way into the title bar's menu: About is an action reached by a
  // button, F1 and the dialog's context menu.
  m_pAboutAction = new QAction(QStringLiteral("&About TorvaneSetup..."), this);
  m_pAboutAction->setShortcut(QKeySequence(Qt::Key_F1));
  addAction(m_pAboutAction);
  connect(m_pAboutAction, &QAction::triggered, this, &CSetupDialog::OnAbout);

  BuildControls();

  m_fields = ReadSetupFields();
  FieldsToControls();
  m_pSave->setEnabled(false);
}

void CSetupDialog::BuildControls() {
  auto* configuration = new QVBoxLayout;
  configuration->addWidget(Group("Debug:", BuildDebugGroup()));
  configuration->addWidget(Group("Global settings:", BuildGlobalGroup()));
  configuration->addWidget(Group("ClamAV specific configuration:", BuildClamAVGroup()));

  auto* left = new QVBoxLayout;
  left->addWidget(Group("Configuration:", configuration));
  left->addWidget(WrappedText(
      "NOTE: Be sure the Torvane.so and this tool are in the same directory (ISA install "
      "dir). After Install/Uninstall you must restart the firewall service!"));
  left->addWidget(WrappedText(
      "The ISA Server's logon account must have write access to the folders for logging, "
      "statistic and ClamAV!"));

  auto* buttons = new QVBoxLayout;
  QPushButton* install = AddCommandButton(QStringLiteral("Install"), Name(1000));
  install->setDefault(true);
  connect(install, &QPushButton::clicked, this, &CSetupDialog::OnInstall);
  QPushButton* uninstall = AddCommandButton(QStringLiteral("Uninstall"), Name(1001));
  connect(uninstall, &QPushButton::clicked, this, &CSetupDialog::OnUninstall);
  m_pSave = AddCommandButton(QStringLiteral("Save"), Name(1006));
  connect(m_pSave, &QPushButton::clicked, this, &CSetupDialog::OnSave);
  QPushButton* close = AddCommandButton(QStringLiteral("Close"), QStringLiteral("close"));
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  QPushButton* about = AddCommandButton(QStringLiteral("About..."), QStringLiteral("about"));
  connect(about, &QPushButton::clicked, m_pAboutAction, &QAction::trigger);
  for (QPushButton* button : {install, uninstall, m_pSave, close}) buttons->addWidget(button);
  buttons->addStretch(1);
  buttons->addWidget(about);

  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left, 1);
  layout->addLayout(buttons);
}

QLayout* CSetupDialog::BuildDebugGroup() {
  auto* grid = new QGridLayout;
  m_pDebug = new QCheckBox(QStringLiteral("Debug"));
  m_pDebug->setObjectName(Name(1004));
  grid->addWidget(m_pDebug, 0, 0);
  AddTextRow(grid, 0, 1, "Debug Filename:", 1003, &SetupFields::szDebugFilename);
  m_pThreadDebug = new QCheckBox(QStringLiteral("Debug"));
  m_pThreadDebug->setObjectName(Name(1005));
  grid->addWidget(m_pThreadDebug, 1, 0);
  AddTextRow(grid, 1, 1, "IP address for session debug:", 1021, &SetupFields::szSessionDebugForIP);
  AddTextRow(grid, 2, 1, "IP address for maintenance URLs:", 1036,
             &SetupFields::szMaintenanceFromIP);
  for (QCheckBox* box : {m_pDebug, m_pThreadDebug}) {
    connect(box, &QCheckBox::clicked, this, &CSetupDialog::OnControlChanged);
  }
  // The check boxes stand in column 0, before the labels.
  grid->setColumnStretch(2, 1);
  return grid;
}

QLayout* CSetupDialog::BuildGlobalGroup() {
  auto* grid = new QGridLayout;
  QLineEdit* rounds = AddNumberRow(grid, 0, "Maximum Save Queue Processing (rounds):", 1008, 1009,
                                   &SetupFields::dwMaxSaveQueueProcessing,
                                   kMaxSaveQueueProcessingRange, 0, nullptr, false);
  rounds->setAlignment(Qt::AlignRight);
  AddNumberRow(grid, 1, "Reload ClamAV interval (seconds):", 1002, 1007,
               &SetupFields::dwReloadInterval, kReloadIntervalRange, 1033,
               &SetupFields::szReloadIntervalText, true);
  AddNumberRow(grid, 2, "max. Scanning size (bytes):", 1032, 1010,
               &SetupFields::dwMaxSizeForScanning, kMaxSizeForScanningRange, 1034,
               &SetupFields::szMaxSizeText, true);
  AddBrowseButton(grid, 3, 1031,
                  AddTextRow(grid, 3, 0, "Virus found page:", 1030,
                             &SetupFields::szAccessForbiddenPageTemplateFilename),
                  "403-isa200x.html");
  AddBrowseButton(
      grid, 4, 1023,
      AddTextRow(grid, 4, 0, "Statistic folder:", 1022, &SetupFields::szStatisticDirectory),
      nullptr);
  AddBrowseButton(
      grid, 5, 1019,
      AddTextRow(grid, 5, 0, "URL Exceptions:", 1013, &SetupFields::szURIexceptionFilename),
      "URLexception.conf");
  AddBrowseButton(grid, 6, 1020,
                  AddTextRow(grid, 6, 0, "Virus Cache:", 1014, &SetupFields::szVirusCacheFilename),
                  "cache.dat");

  m_pCacheAge = new QComboBox;
  m_pCacheAge->setObjectName(Name(1016));
  for (const char* entry : kCacheAgeEntries) m_pCacheAge->addItem(QString::fromUtf8(entry));
  connect(m_pCacheAge, &QComboBox::activated, this, &CSetupDialog::OnControlChanged);
  auto* label = new QLabel(QStringLiteral("TTL for caching:"));
  label->setBuddy(m_pCacheAge);
  // The legend's CR LF is its line break.
  auto* legend = new QLabel(
      QString::fromUtf8(kCacheAgeLegend).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  legend->setObjectName(QStringLiteral("legend"));
  auto* row = new QHBoxLayout;
  row->addWidget(m_pCacheAge);
  row->addSpacing(8);
  row->addWidget(legend, 1);
  grid->addWidget(label, 7, 0);
  grid->addLayout(row, 7, 1, 1, 2);

  m_pRefuseOnScanFailure = new QCheckBox(QStringLiteral("Refuse downloads that cannot be scanned"));
  m_pRefuseOnScanFailure->setObjectName(Name(1035));
  connect(m_pRefuseOnScanFailure, &QCheckBox::clicked, this, &CSetupDialog::OnControlChanged);
  grid->addWidget(m_pRefuseOnScanFailure, 8, 0, 1, 3, Qt::AlignLeft);
  m_pWholeRanges = new QCheckBox(QStringLiteral("Fetch downloads whole for the scan (no ranges)"));
  m_pWholeRanges->setObjectName(Name(1041));
  connect(m_pWholeRanges, &QCheckBox::clicked, this, &CSetupDialog::OnControlChanged);
  grid->addWidget(m_pWholeRanges, 9, 0, 1, 3, Qt::AlignLeft);
  grid->setColumnStretch(1, 1);
  return grid;
}

QLayout* CSetupDialog::BuildClamAVGroup() {
  struct Row {
    const char* label;
    int id;
    int browseId;
    std::string SetupFields::*field;
  };
  static constexpr Row kRows[] = {
      {"ClamAV folder:", 1026, 1027, &SetupFields::szClamAVDirectory},
      {"Database folder:", 1011, 1017, &SetupFields::szClamAVDBDirectory},
      {"Temporary folder:", 1012, 1018, &SetupFields::szClamAVTempDirectory},
      {"Scan folder:", 1028, 1029, &SetupFields::szClamAVScanDirectory},
  };
  auto* grid = new QGridLayout;
  int index = 0;
  for (const Row& row : kRows) {
    AddBrowseButton(grid, index, row.browseId,
                    AddTextRow(grid, index, 0, row.label, row.id, row.field), nullptr);
    ++index;
  }
  AddNumberRow(grid, index++, "max. Scan time (seconds):", 1038, 1039, &SetupFields::dwMaxScanTime,
               kMaxScanTimeRange, 1040, &SetupFields::szScanTimeText, true);
  m_pConcurrentReload = new QCheckBox(QStringLiteral("Reload signatures while scans go on"));
  m_pConcurrentReload->setObjectName(Name(1037));
  connect(m_pConcurrentReload, &QCheckBox::clicked, this, &CSetupDialog::OnControlChanged);
  grid->addWidget(m_pConcurrentReload, index, 0, 1, 3, Qt::AlignLeft);
  grid->setColumnStretch(1, 1);
  return grid;
}

QLineEdit* CSetupDialog::AddTextRow(QGridLayout* grid, int row, int column, const char* label,
                                    int id, std::string SetupFields::*field) {
  auto* edit = new QLineEdit;
  edit->setObjectName(Name(id));
  auto* text = new QLabel(QString::fromUtf8(label));
  text->setBuddy(edit);
  grid->addWidget(text, row, column);
  grid->addWidget(edit, row, column + 1);
  connect(edit, &QLineEdit::textEdited, this, &CSetupDialog::OnControlChanged);
  m_textControls.push_back({edit, field});
  return edit;
}

QLineEdit* CSetupDialog::AddNumberRow(QGridLayout* grid, int row, const char* label, int id,
                                      int spinId, uint32_t SetupFields::*field,
                                      const SpinRange& range, int textId,
                                      std::string SetupFields::*unitsText, bool bTypingKept) {
  auto* edit = new QLineEdit;
  edit->setObjectName(Name(id));
  edit->setFixedWidth(edit->fontMetrics().horizontalAdvance(QStringLiteral("00000000000")));
  auto* spin = new CSpinButton;
  spin->setObjectName(Name(spinId));
  connect(spin, &CSpinButton::Stepped, this,
          [this, field, range](int direction) { OnSpin(field, range, direction); });
  connect(edit, &QLineEdit::textEdited, this,
          bTypingKept ? &CSetupDialog::OnKeptNumberTyped : &CSetupDialog::OnControlChanged);

  auto* text = new QLabel(QString::fromUtf8(label));
  text->setBuddy(edit);
  auto* line = new QHBoxLayout;
  line->setSpacing(2);
  line->addWidget(edit);
  line->addWidget(spin);
  QLabel* units = nullptr;
  if (textId != 0) {
    units = new QLabel(QStringLiteral("n/a"));
    units->setObjectName(Name(textId));
    line->addSpacing(8);
    line->addWidget(units);
  }
  m_numberControls.push_back({edit, field, units, unitsText});
  line->addStretch(1);
  grid->addWidget(text, row, 0);
  grid->addLayout(line, row, 1, 1, 2);
  return edit;
}

void CSetupDialog::AddBrowseButton(QGridLayout* grid, int row, int id, QLineEdit* edit,
                                   const char* initialFileName) {
  auto* button = new QPushButton(QStringLiteral("..."));
  button->setObjectName(Name(id));
  button->setFixedWidth(button->fontMetrics().horizontalAdvance(QStringLiteral("....")) + 16);
  connect(button, &QPushButton::clicked, this, [this, edit, initialFileName] {
    if (initialFileName == nullptr) {
      OnBrowseFolder(edit);
    } else {
      OnBrowseFile(edit, initialFileName);
    }
  });
  grid->addWidget(button, row, 2);
}

QPushButton* CSetupDialog::AddCommandButton(const QString& text, const QString& name) {
  auto* button = new QPushButton(text);
  button->setObjectName(name);
  return button;
}

bool CSetupDialog::ControlsToFields() {
  m_fields.bDebug = m_pDebug->isChecked();
  m_fields.bThreadDebug = m_pThreadDebug->isChecked();
  m_fields.bRefuseOnScanFailure = m_pRefuseOnScanFailure->isChecked();
  m_fields.bConcurrentDatabaseReload = m_pConcurrentReload->isChecked();
  m_fields.bWholeRangeRequests = m_pWholeRanges->isChecked();
  for (const TextControl& control : m_textControls) {
    m_fields.*control.pField = control.pEdit->text().toStdString();
  }
  // Without a selection (a stored number that no entry begins with) the field keeps
  // that number, so that Save writes it back rather than 0, which would expire every
  // cached URL a second after it was cached.
  int index = m_pCacheAge->currentIndex();
  if (index >= 0) m_fields.szMaxCacheAge = m_pCacheAge->itemText(index).toStdString();
  QLineEdit* refused = nullptr;
  for (const NumberControl& control : m_numberControls) {
    bool ok = false;
    uint32_t value = control.pEdit->text().toUInt(&ok, 10);
    if (ok) {
      m_fields.*control.pField = value;
    } else if (refused == nullptr) {
      refused = control.pEdit;
    }
  }
  if (refused == nullptr) return true;
  ShowMessage(this, QStringLiteral("Please enter an integer."));
  refused->setFocus();
  refused->selectAll();
  return false;
}

void CSetupDialog::FieldsToControls() {
  m_pDebug->setChecked(m_fields.bDebug);
  m_pThreadDebug->setChecked(m_fields.bThreadDebug);
  m_pRefuseOnScanFailure->setChecked(m_fields.bRefuseOnScanFailure);
  m_pConcurrentReload->setChecked(m_fields.bConcurrentDatabaseReload);
  m_pWholeRanges->setChecked(m_fields.bWholeRangeRequests);
  for (const TextControl& control : m_textControls) {
    QString text = QString::fromStdString(m_fields.*control.pField);
    if (control.pEdit->text() != text) control.pEdit->setText(text);
  }
  for (const NumberControl& control : m_numberControls) {
    QString text = QString::number(m_fields.*control.pField);
    if (control.pEdit->text() != text) control.pEdit->setText(text);
    if (control.pUnits != nullptr) {
      control.pUnits->setText(QString::fromStdString(m_fields.*control.pUnitsText));
    }
  }
  m_pCacheAge->setCurrentIndex(FindCacheAgeEntry(m_fields.szMaxCacheAge));
}

void CSetupDialog::EnableSave() { m_pSave->setEnabled(true); }

void CSetupDialog::OnControlChanged() {
  ControlsToFields();
  EnableSave();
}

void CSetupDialog::OnKeptNumberTyped() {
  // Typing puts the previous value back: these values change only by their spin buttons.
  FieldsToControls();
  ControlsToFields();
  EnableSave();
}

void CSetupDialog::OnSpin(uint32_t SetupFields::*field, const SpinRange& range, int direction) {
  ControlsToFields();
  if (!StepValue(&(m_fields.*field), direction, range)) return;
  FormatValueTexts(&m_fields);
  FieldsToControls();
  EnableSave();
}

void CSetupDialog::OnBrowseFolder(QLineEdit* edit) {
  QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select Directory"),
                                                     QString(), QFileDialog::ShowDirsOnly);
  if (folder.isEmpty()) return;
  edit->setText(folder);
  ControlsToFields();
  FieldsToControls();
  EnableSave();
}

void CSetupDialog::OnBrowseFile(QLineEdit* edit, const char* initialFileName) {
  QFileDialog chooser(this, QStringLiteral("Select filename"));
  chooser.setAcceptMode(QFileDialog::AcceptOpen);
  chooser.setFileMode(QFileDialog::AnyFile);  // the file need not exist
  chooser.setNameFilter(QStringLiteral("All Files (*)"));
  chooser.selectFile(QString::fromUtf8(initialFileName));
  if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
  edit->setText(chooser.selectedFiles().first());
  ControlsToFields();
  FieldsToControls();
  EnableSave();
}

void CSetupDialog::OnSave() {
  ControlsToFields();
  WriteSetupFields(m_fields);
}

void CSetupDialog::OnAbout() {
  CAboutDialog about(this);
  about.exec();
}

void CSetupDialog::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.addAction(m_pAboutAction);
  menu.exec(event->globalPos());
}
