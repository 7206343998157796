#pragma once

#include <KavrixIO.h>

#include <QDialog>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "dialog_units.hpp"

class QMenu;
class QPushButton;

// The main dialog: the sample view, the receive log, the settings panel and
// the action buttons, working with one board through libKavrixIO.
//
// Everything runs on the one GUI thread; each handler blocks on its library
// call. The handlers are public so that they can be driven directly.
class CVelmarDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CVelmarDlg(QWidget* parent = nullptr);
  ~CVelmarDlg() override;

  // Every message box of the program goes through ShowMessage: one OK
  // button, caption "Velmar", modal to the dialog. A sink set here receives
  // the text instead (an empty sink restores the box).
  using MessageSink = std::function<void(const QString&)>;
  void SetMessageSink(MessageSink sink);
  void ShowMessage(const QString& text);

  // The control with a template id (nullptr for an unknown id).
  QWidget* Control(int id) const;
  template <class W>
  W* ControlAs(int id) const {
    return qobject_cast<W*>(Control(id));
  }
  const std::vector<QWidget*>& ControlsInOrder() const { return m_inOrder; }  // every control, as the template lists them
  QMenu* SystemMenu() const { return m_systemMenu; }
  velmar::BaseUnits DialogBaseUnits() const { return m_units; }

  // State.
  std::uint8_t DeviceIndex() const { return m_byIndex; }
  std::uint32_t LineCounter() const { return m_dwLine; }
  const ADCConfig& Config() const { return m_config; }
  std::uint8_t DfuLevel() const { return m_byDfuLevel; }
  bool TimerRunning() const { return m_timer.isActive(); }
  int TimerIntervalMs() const { return m_timer.interval(); }

  // Handlers.
  void OnConnect();       // 1003: connect or disconnect
  void OnSet();           // 1013: send the panel's configuration
  void OnSampleOnce();    // 1015: read all inputs once
  void OnClear();         // 1 (default button): empty both views
  void OnContinuous();    // 1014: start or stop continuous sampling
  void OnTimer();         // the 500 ms tick: drain the sample FIFO
  void OnAbout();         // the About item of the system menu
  void RefreshPanel();    // panel, captions and checkbox from the state

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnInitDialog();
  void BuildSystemMenu();

  std::uint8_t m_byIndex = KAVRIX_NO_DEVICE;
  std::uint32_t m_dwLine = 0;
  ADCConfig m_config{};
  std::uint8_t m_byDfuLevel = 0;

  velmar::BaseUnits m_units;
  std::map<int, QWidget*> m_controls;
  std::vector<QWidget*> m_inOrder;
  QPushButton* m_defaultButton = nullptr;
  QMenu* m_systemMenu = nullptr;
  QTimer m_timer;                     // timer 1
  std::vector<std::uint8_t> m_fifo;   // the tick's receive buffer, allocated once
  MessageSink m_messageSink;
};
