#pragma once

// Control ids of the main dialog and the About box, as the dialog templates
// number them. Ids 1 and 2 are the platform's OK and Cancel ids: the default
// button "清除" carries id 1, so Enter clears instead of ending the dialog.
namespace velmar {

enum ControlId : int {
  IDC_STATIC = -1,  // labels and group boxes have no id of their own
  IDOK = 1,
  IDCANCEL = 2,
  IDC_SAMPLE_VIEW = 1002,
  IDC_CONNECT = 1003,
  IDC_RECEIVE_LOG = 1004,
  IDC_COMPARE_LEVEL = 1005,
  IDC_SAMPLE_COUNT = 1006,
  IDC_SAMPLE_PERIOD = 1007,
  IDC_PERIOD_UNIT = 1008,
  IDC_SAMPLE_MODE = 1009,
  IDC_TRIGGER_EDGE = 1010,
  IDC_VOLT_RANGE = 1011,
  IDC_OSI_SELECT = 1012,
  IDC_SET = 1013,
  IDC_CONTINUOUS = 1014,
  IDC_SAMPLE_ONCE = 1015,
  IDC_COMPARE_CHANNEL = 1017,
  IDC_COMPARE_COND = 1018,
  IDC_DFU_LEVEL = 1019,
};

}  // namespace velmar
