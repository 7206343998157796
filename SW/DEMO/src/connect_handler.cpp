// Connecting to the first board that can be opened, and disconnecting.
#include <QString>
#include <array>

#include "velmar_dlg.hpp"
#include "velmar_templates.hpp"

void CVelmarDlg::OnConnect() {
  std::array<char, 15> serial{};  // the library writes at most 10 bytes: always terminated

  if (m_byIndex == KAVRIX_NO_DEVICE) {
    m_byIndex = Kavrix_OpenDevice();
    if (m_byIndex == KAVRIX_NO_DEVICE) {
      ShowMessage(QString::fromUtf8(velmar::kOpenFailedMessage));
      return;
    }
    // A failed read leaves what the copy held before; nothing is reported.
    Kavrix_ADCGetConfig(m_byIndex, &m_config);
    Kavrix_DFUPinGet(m_byIndex, &m_byDfuLevel);
    Kavrix_GetSerialNo(m_byIndex, serial.data());
    setWindowTitle(QString::fromLocal8Bit(serial.data()));
    RefreshPanel();
    return;
  }

  // Disconnecting sends no stop command and leaves the timer running.
  ADC_SET(&m_config, RUNNING, 0);
  if (Kavrix_CloseDevice(m_byIndex) == 0) {
    ShowMessage(QString::fromUtf8(velmar::kCloseFailedMessage));
    return;
  }
  m_byIndex = KAVRIX_NO_DEVICE;
  RefreshPanel();
}
