// Single-shot sampling and continuous sampling.
#include <QPlainTextEdit>
#include <array>
#include <ctime>

#include "control_ids.hpp"
#include "text_view.hpp"
#include "value_format.hpp"
#include "velmar_dlg.hpp"
#include "velmar_templates.hpp"

using namespace velmar;

void CVelmarDlg::OnSampleOnce() {
  const float range = RangeVolts(ADC_GET(&m_config, VOLTRANGE));  // the copy's range, not the panel's
  std::array<std::uint16_t, 8> codes{};
  if (Kavrix_ADCRead(m_byIndex, codes.data()) == 0) {
    ShowMessage(QString::fromUtf8(kReadFailedMessage));
    return;
  }
  AppendAtEnd(*ControlAs<QPlainTextEdit>(IDC_SAMPLE_VIEW), QString::fromUtf8(FormatSampleLine(m_dwLine, codes, range)));
  ++m_dwLine;
}

void CVelmarDlg::OnContinuous() {
  if (ADC_GET(&m_config, RUNNING)) {
    // A refused stop changes nothing and says nothing: the operator may press again.
    if (Kavrix_ADCStop(m_byIndex) != 0) {
      ADC_SET(&m_config, RUNNING, 0);
      m_timer.stop();
      RefreshPanel();
    }
    return;
  }
  Kavrix_InitFIFO(m_byIndex);
  if (Kavrix_ADCStart(m_byIndex) != 0) {
    ADC_SET(&m_config, RUNNING, 1);
    m_timer.start();  // restarts the period when already running
  } else {
    ShowMessage(QString::fromUtf8(kStartFailedMessage));
  }
  RefreshPanel();
}

// Whatever the library returns decides: the tick looks neither at Running
// nor at the device index.
void CVelmarDlg::OnTimer() {
  std::uint32_t received = 0;
  if (Kavrix_ReadFIFO(m_byIndex, m_fifo.data(), static_cast<std::uint32_t>(m_fifo.size()), &received) == 0 ||
      received == 0)
    return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  AppendAtEnd(*ControlAs<QPlainTextEdit>(IDC_RECEIVE_LOG),
              QString::fromUtf8(FormatReceiveLine(local.tm_hour, local.tm_min, local.tm_sec, received)));
}
