#pragma once

#include "dialog_template.hpp"

namespace velmar {

// The main dialog (template 102) and the About box (template 100).
const DialogTemplate& MainDialogTemplate();
const DialogTemplate& AboutDialogTemplate();

// Captions and button texts the handlers write, and the texts of every
// message box; kept beside the templates so that they can be read in one
// place. (The number fields' names are in config_fields.cpp, the line
// formats of both views in value_format.cpp.)
inline constexpr const char* kAppName = "Velmar";
inline constexpr const char* kAboutMenuText = "关于 Velmar(&A)...";  // string 101
inline constexpr const char* kCloseMenuText = "关闭(&C)";
inline constexpr const char* kDisconnectedCaption = "Velmra--设备未连接";
inline constexpr const char* kConnectText = "连接";
inline constexpr const char* kDisconnectText = "断开";
inline constexpr const char* kStartText = "连续采样";
inline constexpr const char* kStopText = "停止采样";

// Message box texts.
inline constexpr const char* kOpenFailedMessage = "打开设备失败!";
inline constexpr const char* kCloseFailedMessage = "关闭设备失败!";
inline constexpr const char* kSetDoneMessage = "设置参数成功!";
inline constexpr const char* kSetFailedMessage = "设置参数失败!";
inline constexpr const char* kReadFailedMessage = "采样读数据失败!";
inline constexpr const char* kStartFailedMessage = "采样启动失败!";
inline constexpr const char* kOutOfRangeMessage = "%1超出范围(0-%2)!";  // the field's label, its maximum

}  // namespace velmar
