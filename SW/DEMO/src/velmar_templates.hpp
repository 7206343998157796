#pragma once

#include "dialog_template.hpp"

namespace velmar {

// The main dialog (template 102) and the About box (template 100).
const DialogSpec& MainDialogTemplate();
const DialogSpec& AboutDialogTemplate();

// Texts the handlers write into controls; kept beside the templates so that
// every text of the dialog can be read in one place.
inline constexpr const char* kAppName = "Velmar";
inline constexpr const char* kAboutMenuText = "关于 Velmar(&A)...";  // string 101
inline constexpr const char* kCloseMenuText = "关闭(&C)";
inline constexpr const char* kDisconnectedCaption = "Velmra--设备未连接";
inline constexpr const char* kConnectText = "连接";
inline constexpr const char* kDisconnectText = "断开";
inline constexpr const char* kStartText = "连续采样";
inline constexpr const char* kStopText = "停止采样";

}  // namespace velmar
