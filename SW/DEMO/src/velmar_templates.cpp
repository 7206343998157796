/*
 * Holds the layout of the main dialog and the About box as constant tables. Each row gives a
 * control's id, kind, text and rectangle in dialog units, plus combo items or scroll flags where
 * needed. CVelmarDlg hands the main table to BuildDialog and then finds its controls by id. With
 * base units 8 and 16, the rectangle {439, 216, 50, 14} becomes 878, 432, 100, 28 pixels.
 */
#include "velmar_templates.hpp"

#include "control_ids.hpp"

namespace velmar {
namespace {

using K = ControlKind;

// In this and the following lists the position of an item is its value: RefreshPanel selects the
// item whose index equals the configuration field, and OnSet reads the index back. Reordering
// items would therefore change the settings they stand for.
constexpr const char* kPeriodUnitItems[] = {"us", "ms"};
constexpr const char* kSampleModeItems[] = {"IO触发", "周期", "IO触发+周期", "电平触发+周期"};
// TriggerEdge is two bits wide but has three items, so a value of 3 leaves the box without a
// selection.
constexpr const char* kTriggerEdgeItems[] = {"下降沿", "上升沿", "两种都"};
// Index 1 has to stay the 10 V item, because RangeVolts turns the same value into 10.
constexpr const char* kVoltRangeItems[] = {"正负5V", "正负10V"};
// Index n from 1 to 6 shows 2 to the power n, so 3 shows 8. The field has three bits, and the last
// item gives the value 7 something to show.
constexpr const char* kOsiItems[] = {"No", "2", "4", "8", "16", "32", "64", "invalid"};
// CompareChannel is a whole byte, so a value of 8 or more selects nothing.
constexpr const char* kChannelItems[] = {"AN1", "AN2", "AN3", "AN4", "AN5", "AN6", "AN7", "AN8"};
constexpr const char* kCompareCondItems[] = {"大于等于", "小于等于"};

// Combo boxes list the height of their dropped-down list (30); the closed box
// takes the height its font needs.
constexpr ControlTemplate kMainControls[] = {
    {IDOK, K::DefPushButton, "清除", {439, 216, 50, 14}},
    {IDCANCEL, K::PushButton, "退出", {490, 215, 50, 14}},
    {IDC_SAMPLE_VIEW, K::RichEdit, "", {7, 18, 400, 147}, {}, kHScroll | kVScroll},
    {IDC_STATIC, K::GroupBox, "采样值", {7, 7, 406, 165}},
    {IDC_CONNECT, K::PushButton, "连接", {438, 182, 50, 14}},
    {IDC_RECEIVE_LOG, K::RichEdit, "", {7, 182, 405, 51}, {}, kVScroll},
    {IDC_STATIC, K::Label, "比较通道", {453, 38, 35, 8}},
    {IDC_STATIC, K::Label, "采样次数", {454, 82, 35, 8}},
    {IDC_SAMPLE_COUNT, K::NumberEdit, "", {493, 79, 40, 14}},
    {IDC_STATIC, K::Label, "采样周期", {456, 97, 34, 8}},
    {IDC_SAMPLE_PERIOD, K::NumberEdit, "", {493, 95, 40, 14}},
    {IDC_STATIC, K::Label, "单位", {458, 112, 28, 8}},
    {IDC_PERIOD_UNIT, K::ComboBox, "", {494, 111, 39, 30}, kPeriodUnitItems},
    {IDC_SAMPLE_MODE, K::ComboBox, "", {494, 124, 39, 30}, kSampleModeItems},
    {IDC_STATIC, K::Label, "采样模式", {457, 125, 30, 8}},
    {IDC_STATIC, K::Label, "IO触发类型", {456, 138, 36, 8}},
    {IDC_TRIGGER_EDGE, K::ComboBox, "", {494, 137, 39, 30}, kTriggerEdgeItems},
    {IDC_STATIC, K::Label, "电压范围", {457, 152, 31, 8}},
    {IDC_VOLT_RANGE, K::ComboBox, "", {494, 150, 39, 30}, kVoltRangeItems},
    {IDC_STATIC, K::Label, "OSI选择", {459, 165, 32, 8}},
    {IDC_OSI_SELECT, K::ComboBox, "", {494, 163, 39, 30}, kOsiItems},
    {IDC_SET, K::PushButton, "设置", {490, 182, 50, 14}},
    {IDC_CONTINUOUS, K::PushButton, "连续采样", {490, 199, 50, 14}},
    {IDC_SAMPLE_ONCE, K::PushButton, "采样一次", {439, 199, 50, 14}},
    {IDC_STATIC, K::Label, "比较电平", {454, 66, 35, 8}},
    {IDC_COMPARE_LEVEL, K::NumberEdit, "", {492, 63, 40, 14}},
    {IDC_COMPARE_CHANNEL, K::ComboBox, "", {491, 37, 39, 30}, kChannelItems},
    {IDC_STATIC, K::Label, "比较条件", {453, 52, 35, 8}},
    {IDC_COMPARE_COND, K::ComboBox, "", {492, 50, 39, 30}, kCompareCondItems},
    {IDC_DFU_LEVEL, K::AutoCheckBox, "DFU电平", {491, 23, 45, 10}},
};

// The icon and both labels share IDC_STATIC, so that id cannot single one of them out; the button
// alone has its own.
constexpr ControlTemplate kAboutControls[] = {
    {IDC_STATIC, K::Icon, "", {14, 14, 21, 20}},
    {IDC_STATIC, K::Label, "Velmar，1.0 版", {42, 14, 114, 8}},
    {IDC_STATIC, K::Label, "版权所有 (C) 2025", {42, 26, 114, 8}},
    {IDOK, K::DefPushButton, "确定", {113, 41, 50, 14}},
};

constexpr DialogTemplate kMainDialog{"Velmar", 554, 248, 9, true, kMainControls};
constexpr DialogTemplate kAboutDialog{"关于 Velmar", 170, 62, 9, false, kAboutControls};

}  // namespace

// Both functions return references to constants that last as long as the program, so callers may
// keep them and own nothing.
const DialogTemplate& MainDialogTemplate() { return kMainDialog; }
const DialogTemplate& AboutDialogTemplate() { return kAboutDialog; }

}  // namespace velmar
