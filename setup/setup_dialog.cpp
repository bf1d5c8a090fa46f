/*
 * Builds the configuration form and carries values between its controls and m_fields, the copy
 * that Save writes. The Add functions for setting rows create a control, connect it and note it
 * with its setting in a list; ControlsToFields and FieldsToControls walk those lists in opposite
 * directions and handle the TTL list apart. User edits reach m_fields at once and enable Save, but
 * this code writes the configuration only in OnSave. The controls must exist before either copy
 * runs, since both use m_pCacheAge unchecked. The form's widgets start without a parent and come
 * to belong to the dialog through its layouts.
 */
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
#include <string>
#include <string_view>

#include "setup/about_dialog.h"
#include "setup/message_box.h"
#include "setup/program_icon.h"
#include "setup/spin_button.h"

namespace {

// The decimal text of id, so 1004 becomes the object name "1004" by which a control can be found.
QString Name(int id) { return QString::number(id); }

// setLayout gives the box ownership of content and of the widgets laid out in it, so callers need
// not keep either.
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

// Works in a fixed order: the action first, because BuildControls connects the About button to it,
// then the controls, then the stored values that fill them.
CSetupDialog::CSetupDialog(QString szModuleFolder, QWidget* parent)
    : QDialog(parent), m_szModuleFolder(std::move(szModuleFolder)) {
  setWindowTitle(QStringLiteral("Install Tool for Torvane.so"));
  setWindowIcon(ProgramIcon());

  // Linux offers no way into the title bar's menu: About is an action reached by a
  // button, F1 and the dialog's context menu.
  m_pAboutAction = new QAction(QStringLiteral("&About TorvaneSetup..."), this);
  m_pAboutAction->setShortcut(QKeySequence(Qt::Key_F1));
  // A shortcut works only once its action belongs to a widget; without this F1 would do nothing
  // while the menu and button still worked.
  addAction(m_pAboutAction);
  connect(m_pAboutAction, &QAction::triggered, this, &CSetupDialog::OnAbout);

  // Must come before FieldsToControls, which walks the control lists and uses m_pCacheAge, both
  // filled here.
  BuildControls();

  m_fields = ReadSetupFields();
  FieldsToControls();
  // Nothing has been edited yet. Filling the controls does not emit the signals connected here, so
  // the button stays disabled until a user's change calls EnableSave.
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
  // Enter presses Install when no other button of the dialog has the focus.
  install->setDefault(true);
  connect(install, &QPushButton::clicked, this, &CSetupDialog::OnInstall);
  QPushButton* uninstall = AddCommandButton(QStringLiteral("Uninstall"), Name(1001));
  connect(uninstall, &QPushButton::clicked, this, &CSetupDialog::OnUninstall);
  m_pSave = AddCommandButton(QStringLiteral("Save"), Name(1006));
  connect(m_pSave, &QPushButton::clicked, this, &CSetupDialog::OnSave);
  QPushButton* close = AddCommandButton(QStringLiteral("Close"), QStringLiteral("close"));
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  QPushButton* about = AddCommandButton(QStringLiteral("About..."), QStringLiteral("about"));
  // Goes through the action rather than straight to OnAbout, so that the button, F1 and the
  // context menu share one path.
  connect(about, &QPushButton::clicked, m_pAboutAction, &QAction::trigger);
  // The stretch added after these four pushes About to the bottom of the column.
  for (QPushButton* button : {install, uninstall, m_pSave, close}) buttons->addWidget(button);
  buttons->addStretch(1);
  buttons->addWidget(about);

  // Setting the outermost layout on the dialog makes it the parent of the widgets nested in it,
  // which also deletes them with the dialog.
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left, 1);
  layout->addLayout(buttons);
}

QLayout* CSetupDialog::BuildDebugGroup() {
  auto* grid = new QGridLayout;
  grid->addWidget(AddCheckBox("Debug", 1004, "Debug", "on"), 0, 0);
  AddTextRow(grid, 0, 1, "Debug Filename:", 1003, "DebugFilename");
  grid->addWidget(AddCheckBox("Debug", 1005, "ThreadDebug", "on"), 1, 0);
  AddTextRow(grid, 1, 1, "IP address for session debug:", 1021, "SessionDebugForIP");
  AddTextRow(grid, 2, 1, "IP address for maintenance URLs:", 1036, "MaintenanceFromIP");
  // The check boxes stand in column 0, before the labels.
  grid->setColumnStretch(2, 1);
  return grid;
}

QLayout* CSetupDialog::BuildGlobalGroup() {
  auto* grid = new QGridLayout;
  // The one number row whose typing is accepted (bTypingKept false). The range limits only its
  // spin button; a typed integer goes into the field as it is. It has no text beside it, so the
  // null formatter is never called.
  QLineEdit* rounds =
      AddNumberRow(grid, 0, "Maximum Save Queue Processing (rounds):", 1008, 1009,
                   "MaxSaveQueueProcessing", kMaxSaveQueueProcessingRange, 0, nullptr, false);
  rounds->setAlignment(Qt::AlignRight);
  AddNumberRow(grid, 1, "Reload ClamAV interval (seconds):", 1002, 1007, "ReloadInterval",
               kReloadIntervalRange, 1033, FormatReloadInterval, true);
  AddNumberRow(grid, 2, "max. Scanning size (bytes):", 1032, 1010, "MaxSizeForScanning",
               kMaxSizeForScanningRange, 1034, FormatScanningSize, true);
  // The inner AddTextRow runs first and returns the edit box that the button will fill. A file
  // name as last argument makes the button choose a file; null, as for the statistic folder, makes
  // it choose a folder.
  AddBrowseButton(
      grid, 3, 1031,
      AddTextRow(grid, 3, 0, "Virus found page:", 1030, "AccessForbiddenPageTemplateFilename"),
      "403-isa200x.html");
  AddBrowseButton(grid, 4, 1023,
                  AddTextRow(grid, 4, 0, "Statistic folder:", 1022, "StatisticDirectory"), nullptr);
  AddBrowseButton(grid, 5, 1019,
                  AddTextRow(grid, 5, 0, "URL Exceptions:", 1013, "URIexceptionFilename"),
                  "URLexception.conf");
  AddBrowseButton(grid, 6, 1020, AddTextRow(grid, 6, 0, "Virus Cache:", 1014, "VirusCacheFilename"),
                  "cache.dat");

  m_pCacheAge = new QComboBox;
  m_pCacheAge->setObjectName(Name(1016));
  for (const char* entry : kCacheAgeEntries) m_pCacheAge->addItem(QString::fromUtf8(entry));
  // activated is emitted for a user's choice only, so setCurrentIndex in FieldsToControls does not
  // come back here as a change.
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
  // Spans columns 1 and 2, the second of which holds the browse buttons in the rows above.
  grid->addLayout(row, 7, 1, 1, 2);

  grid->addWidget(
      AddCheckBox("Refuse downloads that cannot be scanned", 1035, "OnScanFailure", "refuse"), 8, 0,
      1, 3, Qt::AlignLeft);
  grid->addWidget(
      AddCheckBox("Fetch downloads whole for the scan (no ranges)", 1041, "RangeRequests", "whole"),
      9, 0, 1, 3, Qt::AlignLeft);
  AddNumberRow(grid, 10, "Trickle held downloads after (seconds):", 1042, 1043, "TrickleAfter",
               kTrickleAfterRange, 1044, FormatTrickleAfter, true);
  grid->setColumnStretch(1, 1);
  return grid;
}

QLayout* CSetupDialog::BuildClamAVGroup() {
  struct Row {
    const char* label;
    int id;
    int browseId;
    SettingRef setting;
  };
  // Being constexpr, the table has its setting names turned into SettingRef at compile time.
  static constexpr Row kRows[] = {
      {"ClamAV folder:", 1026, 1027, "ClamAVDirectory"},
      {"Database folder:", 1011, 1017, "ClamAVDBDirectory"},
      {"Temporary folder:", 1012, 1018, "ClamAVTempDirectory"},
      {"Scan folder:", 1028, 1029, "ClamAVScanDirectory"},
  };
  auto* grid = new QGridLayout;
  int index = 0;
  for (const Row& row : kRows) {
    AddBrowseButton(grid, index, row.browseId,
                    AddTextRow(grid, index, 0, row.label, row.id, row.setting), nullptr);
    ++index;
  }
  // After the four folder rows index is 4: the scan time takes row 4, and the increment leaves row
  // 5 for the check box below.
  AddNumberRow(grid, index++, "max. Scan time (seconds):", 1038, 1039, "MaxScanTime",
               kMaxScanTimeRange, 1040, FormatScanTime, true);
  grid->addWidget(
      AddCheckBox("Reload signatures while scans go on", 1037, "ConcurrentDatabaseReload", "on"),
      index, 0, 1, 3, Qt::AlignLeft);
  grid->setColumnStretch(1, 1);
  return grid;
}

// Puts the label in column and the edit box in column + 1, and binds the box to setting through
// m_textControls. Without that entry the box would be neither filled nor read.
QLineEdit* CSetupDialog::AddTextRow(QGridLayout* grid, int row, int column, const char* label,
                                    int id, SettingRef setting) {
  auto* edit = new QLineEdit;
  edit->setObjectName(Name(id));
  auto* text = new QLabel(QString::fromUtf8(label));
  text->setBuddy(edit);
  grid->addWidget(text, row, column);
  grid->addWidget(edit, row, column + 1);
  // textEdited reports typing but not setText, so FieldsToControls can fill the box without
  // starting another copy. Code that calls setText for the user, as the browse handlers do, must
  // copy the controls itself.
  connect(edit, &QLineEdit::textEdited, this, &CSetupDialog::OnControlChanged);
  m_textControls.push_back({edit, setting});
  return edit;
}

// Makes one row of label, edit box, spin button and, if textId is not 0, a text giving the value
// in other units. With bTypingKept, typing is undone by OnKeptNumberTyped and only the spin button
// changes the value.
QLineEdit* CSetupDialog::AddNumberRow(QGridLayout* grid, int row, const char* label, int id,
                                      int spinId, SettingRef setting, const SpinRange& range,
                                      int textId, std::string (*formatUnits)(uint32_t),
                                      bool bTypingKept) {
  auto* edit = new QLineEdit;
  edit->setObjectName(Name(id));
  // Room for eleven digits; the largest uint32_t, 4294967295, has ten.
  edit->setFixedWidth(edit->fontMetrics().horizontalAdvance(QStringLiteral("00000000000")));
  auto* spin = new CSpinButton;
  spin->setObjectName(Name(spinId));
  // setting and range are captured by value, because the parameters are gone by the time the
  // button is clicked.
  connect(spin, &CSpinButton::Stepped, this,
          [this, setting, range](int direction) { OnSpin(setting, range, direction); });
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
    // A placeholder until FieldsToControls formats the value, which the constructor does before
    // the dialog is shown.
    units = new QLabel(QStringLiteral("n/a"));
    units->setObjectName(Name(textId));
    line->addSpacing(8);
    line->addWidget(units);
  }
  // A null units tells FieldsToControls to leave formatUnits alone, so a row with a textId must
  // also bring a formatter.
  m_numberControls.push_back({edit, setting, units, formatUnits});
  line->addStretch(1);
  grid->addWidget(text, row, 0);
  grid->addLayout(line, row, 1, 1, 2);
  return edit;
}

// checkedWord is kept as a pointer and read for as long as the dialog lives, so pass a literal. It
// must be one of the setting's two words.
QCheckBox* CSetupDialog::AddCheckBox(const char* text, int id, SettingRef setting,
                                     const char* checkedWord) {
  auto* box = new QCheckBox(QString::fromUtf8(text));
  box->setObjectName(Name(id));
  // clicked, unlike toggled, is not emitted by setChecked, so filling the box from the fields does
  // not count as an edit.
  connect(box, &QCheckBox::clicked, this, &CSetupDialog::OnControlChanged);
  m_checkControls.push_back({box, setting, checkedWord});
  return box;
}

void CSetupDialog::AddBrowseButton(QGridLayout* grid, int row, int id, QLineEdit* edit,
                                   const char* initialFileName) {
  auto* button = new QPushButton(QStringLiteral("..."));
  button->setObjectName(Name(id));
  button->setFixedWidth(button->fontMetrics().horizontalAdvance(QStringLiteral("....")) + 16);
  // The lambda keeps both pointers: edit lives as long as the dialog, and initialFileName must be
  // a literal or live equally long.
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

// Reads check boxes, texts, the TTL list and numbers in turn. A refused number does not stop the
// copy: the remaining boxes are still read, and the message comes once, at the end, for the first
// one refused.
bool CSetupDialog::ControlsToFields() {
  for (const CheckControl& control : m_checkControls) {
    const SettingRow& row = *control.setting;
    // Finds which of the two words means unchecked. If checkedWord is "on" and stands in
    // aWords[1], firstChecked is false and an unchecked box stores aWords[0]; if it stands in
    // aWords[0], aWords[1] is stored.
    const bool firstChecked = std::string_view(row.aWords[0]) == control.szCheckedWord;
    m_fields.Text(row) =
        control.pBox->isChecked() ? control.szCheckedWord : row.aWords[firstChecked ? 1 : 0];
  }
  for (const TextControl& control : m_textControls) {
    m_fields.Text(control.setting) = control.pEdit->text().toStdString();
  }
  // Without a selection (a stored number that no entry begins with) the field keeps
  // that number, so that Save writes it back rather than 0, which would expire every
  // cached URL a second after it was cached.
  int index = m_pCacheAge->currentIndex();
  if (index >= 0) m_fields.Number("MaxCacheAge") = m_pCacheAge->itemText(index).toUInt();
  QLineEdit* refused = nullptr;
  for (const NumberControl& control : m_numberControls) {
    bool ok = false;
    // An empty box, letters, a minus sign or a number above 4294967295 leave ok false, and the
    // field keeps its last good number.
    uint32_t value = control.pEdit->text().toUInt(&ok, 10);
    if (ok) {
      m_fields.Number(control.setting) = value;
    } else if (refused == nullptr) {
      refused = control.pEdit;
    }
  }
  if (refused == nullptr) return true;
  ShowMessage(this, QStringLiteral("Please enter an integer."));
  // Focus and selection come after the message box is closed, so that the next key typed replaces
  // the refused text.
  refused->setFocus();
  refused->selectAll();
  return false;
}

// Shows m_fields in the controls and recomputes the unit texts. What a control holds that is not
// yet in the fields is lost, so handlers call ControlsToFields first unless they mean to discard
// it.
void CSetupDialog::FieldsToControls() {
  for (const CheckControl& control : m_checkControls) {
    control.pBox->setChecked(m_fields.Text(control.setting) == control.szCheckedWord);
  }
  for (const TextControl& control : m_textControls) {
    QString text = QString::fromStdString(m_fields.Text(control.setting));
    // Setting even an equal text would move the cursor to the end and clear the undo history,
    // hence the comparison.
    if (control.pEdit->text() != text) control.pEdit->setText(text);
  }
  for (const NumberControl& control : m_numberControls) {
    const uint32_t value = m_fields.Number(control.setting);
    QString text = QString::number(value);
    if (control.pEdit->text() != text) control.pEdit->setText(text);
    if (control.pUnits != nullptr) {
      control.pUnits->setText(QString::fromStdString(control.pFormatUnits(value)));
    }
  }
  // An index of -1 leaves the list without a selection, which ControlsToFields takes as a sign to
  // keep the stored number.
  m_pCacheAge->setCurrentIndex(FindCacheAgeEntry(std::to_string(m_fields.Number("MaxCacheAge"))));
}

void CSetupDialog::EnableSave() { m_pSave->setEnabled(true); }

// Does not write back to the controls, so the box being typed in is left alone. The unit texts
// need no refresh here, because the number rows that have one send typing to OnKeptNumberTyped.
void CSetupDialog::OnControlChanged() {
  ControlsToFields();
  EnableSave();
}

void CSetupDialog::OnKeptNumberTyped() {
  // Typing puts the previous value back: these values change only by their spin buttons.
  FieldsToControls();
  // Each number box now shows its field's number again, so this copy finds nothing to refuse. In
  // the reverse order the typed number would have reached the field.
  ControlsToFields();
  EnableSave();
}

// Takes pending edits first, then steps the field and shows it. A reload interval of 14400 stepped
// up becomes 18000 and its text "5 h". At the end of the range nothing changes and Save is not
// enabled.
void CSetupDialog::OnSpin(SettingRef setting, const SpinRange& range, int direction) {
  ControlsToFields();
  if (!StepValue(&m_fields.Number(setting), direction, range)) return;
  FieldsToControls();
  EnableSave();
}

void CSetupDialog::OnBrowseFolder(QLineEdit* edit) {
  QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select Directory"),
                                                     QString(), QFileDialog::ShowDirsOnly);
  // An empty name means the user cancelled; the box keeps its text.
  if (folder.isEmpty()) return;
  edit->setText(folder);
  // setText emits no textEdited, so the new folder is copied into the fields here.
  ControlsToFields();
  FieldsToControls();
  EnableSave();
}

void CSetupDialog::OnBrowseFile(QLineEdit* edit, const char* initialFileName) {
  QFileDialog chooser(this, QStringLiteral("Select filename"));
  chooser.setAcceptMode(QFileDialog::AcceptOpen);
  chooser.setFileMode(QFileDialog::AnyFile);  // the file need not exist
  chooser.setNameFilter(QStringLiteral("All Files (*)"));
  // Only a suggestion to start from; the user can pick or type another name.
  chooser.selectFile(QString::fromUtf8(initialFileName));
  // The second test guards first() below, which must not be called on an empty list.
  if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
  edit->setText(chooser.selectedFiles().first());
  ControlsToFields();
  FieldsToControls();
  EnableSave();
}

// Also called after a successful Install, so registering the module stores the values the dialog
// shows. The controls are read again because Install can be pressed without any edit.
void CSetupDialog::OnSave() {
  ControlsToFields();
  WriteSetupFields(m_fields);
}

void CSetupDialog::OnAbout() {
  CAboutDialog about(this);
  about.exec();
}

// Reached only for clicks that the child under the pointer does not handle; an edit box shows its
// own menu. The action belongs to the dialog, so it outlives this menu.
void CSetupDialog::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.addAction(m_pAboutAction);
  menu.exec(event->globalPos());
}
