// The settings panel: showing the dialog's configuration copy, and Set.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "config_fields.hpp"
#include "control_ids.hpp"
#include "velmar_dlg.hpp"
#include "velmar_templates.hpp"

using namespace velmar;

namespace {

// A value the box has no item for leaves it without a selection.
void Select(QComboBox& box, unsigned value) {
  box.setCurrentIndex(value < static_cast<unsigned>(box.count()) ? static_cast<int>(value) : -1);
}

// The item the box shows, or -1 when it shows none. Typing text that matches
// no item leaves Qt's current index where it was, although the field no
// longer shows that item.
int SelectionOf(const QComboBox& box) {
  const int index = box.currentIndex();
  return index >= 0 && box.currentText() == box.itemText(index) ? index : -1;
}

}  // namespace

void CVelmarDlg::RefreshPanel() {
  Select(*ControlAs<QComboBox>(IDC_PERIOD_UNIT), ADC_GET(&m_config, PERIODUNIT));
  Select(*ControlAs<QComboBox>(IDC_SAMPLE_MODE), ADC_GET(&m_config, SAMPLEMODE));
  Select(*ControlAs<QComboBox>(IDC_TRIGGER_EDGE), ADC_GET(&m_config, TRIGGEREDGE));
  Select(*ControlAs<QComboBox>(IDC_VOLT_RANGE), ADC_GET(&m_config, VOLTRANGE));
  Select(*ControlAs<QComboBox>(IDC_OSI_SELECT), ADC_GET(&m_config, OSISELECT));
  Select(*ControlAs<QComboBox>(IDC_COMPARE_CHANNEL), m_config.CompareChannel);
  Select(*ControlAs<QComboBox>(IDC_COMPARE_COND), ADC_GET(&m_config, COMPARECOND));

  ControlAs<QLineEdit>(IDC_COMPARE_LEVEL)->setText(QString::number(m_config.CompareLevel));
  ControlAs<QLineEdit>(IDC_SAMPLE_COUNT)->setText(QString::number(m_config.SampleCount));  // unsigned 32-bit
  ControlAs<QLineEdit>(IDC_SAMPLE_PERIOD)->setText(QString::number(m_config.SamplePeriod));

  auto* connectButton = ControlAs<QPushButton>(IDC_CONNECT);
  if (m_byIndex == KAVRIX_NO_DEVICE) {
    setWindowTitle(QString::fromUtf8(kDisconnectedCaption));
    connectButton->setText(QString::fromUtf8(kConnectText));
  } else {
    connectButton->setText(QString::fromUtf8(kDisconnectText));  // the caption keeps the serial text
  }
  ControlAs<QPushButton>(IDC_CONTINUOUS)
      ->setText(QString::fromUtf8(ADC_GET(&m_config, RUNNING) ? kStopText : kStartText));
  ControlAs<QCheckBox>(IDC_DFU_LEVEL)->setChecked(m_byDfuLevel != 0);
}

void CVelmarDlg::OnSet() {
  const PanelSelections sel{
      .periodUnit = SelectionOf(*ControlAs<QComboBox>(IDC_PERIOD_UNIT)),
      .sampleMode = SelectionOf(*ControlAs<QComboBox>(IDC_SAMPLE_MODE)),
      .triggerEdge = SelectionOf(*ControlAs<QComboBox>(IDC_TRIGGER_EDGE)),
      .voltRange = SelectionOf(*ControlAs<QComboBox>(IDC_VOLT_RANGE)),
      .osiSelect = SelectionOf(*ControlAs<QComboBox>(IDC_OSI_SELECT)),
      .compareChannel = SelectionOf(*ControlAs<QComboBox>(IDC_COMPARE_CHANNEL)),
      .compareCond = SelectionOf(*ControlAs<QComboBox>(IDC_COMPARE_COND)),
  };
  const QByteArray level = ControlAs<QLineEdit>(IDC_COMPARE_LEVEL)->text().toUtf8();
  const QByteArray count = ControlAs<QLineEdit>(IDC_SAMPLE_COUNT)->text().toUtf8();
  const QByteArray period = ControlAs<QLineEdit>(IDC_SAMPLE_PERIOD)->text().toUtf8();
  const auto view = [](const QByteArray& b) { return std::string_view(b.constData(), static_cast<std::size_t>(b.size())); };
  const auto built = BuildConfig(m_config, sel, {view(level), view(count), view(period)});

  if (const auto* refused = std::get_if<OutOfRange>(&built)) {
    ShowMessage(QString::fromUtf8(kOutOfRangeMessage).arg(QString::fromUtf8(refused->field)).arg(refused->max));
    return;
  }
  const ADCConfig local = std::get<ADCConfig>(built);
  if (Kavrix_ADCSetConfig(m_byIndex, &local) != 0) {
    ShowMessage(QString::fromUtf8(kSetDoneMessage));
    m_config = local;  // once the operator has closed the box
  } else {
    ShowMessage(QString::fromUtf8(kSetFailedMessage));
  }
}
