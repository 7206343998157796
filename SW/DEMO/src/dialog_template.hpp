#pragma once

#include <span>

// A dialog described as one table of its controls, in dialog units, the way
// a dialog template lists them. dialog_builder.hpp turns it into widgets.
namespace velmar {

enum class ControlKind {
  DefPushButton,  // the dialog's default button: Enter activates it
  PushButton,
  RichEdit,       // multi-line text view, no word wrap, editable
  GroupBox,
  Label,
  NumberEdit,     // single-line edit box that accepts digits only
  ComboBox,       // drop-down with an edit field, unsorted
  AutoCheckBox,
  Icon,           // the program's icon at its natural size
};

enum ControlStyle : unsigned {
  kNoStyle = 0,
  kHScroll = 1u << 0,  // horizontal scroll bar
  kVScroll = 1u << 1,  // vertical scroll bar
};

struct DluRect {
  int x, y, w, h;
};

// A dialog's controls are listed in tab order, which is also their creation
// (stacking) order.
struct ControlTemplate {
  int id;
  ControlKind kind;
  const char* text;  // UTF-8
  DluRect place;
  std::span<const char* const> items = {};  // combo box items, in order
  unsigned style = kNoStyle;
};

struct DialogTemplate {
  const char* caption;
  int width, height;  // client area, in dialog units
  int fontPoints;
  bool resizable;
  std::span<const ControlTemplate> controls;
};

}  // namespace velmar
