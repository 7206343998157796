// The window's drop-down settings, one row each: the key they are
// remembered under, their label and their values. Texts are translated
// where they are shown.
#pragma once

#include <QtGlobal>
#include <span>

namespace kavrix::scope {

struct ChoiceValue {
  const char* text;  // source text (translated in context "Choices")
  double value;
};

struct Choice {
  const char* key;
  const char* label;
  std::span<const ChoiceValue> values;
  double initial;
};

enum ChoiceId { kRate, kRange, kOversampling, kTimePerDiv, kSweep, kTriggerSource, kSlope, kChoiceCount };

// Rows in ChoiceId order.
std::span<const Choice> choices();

// Volts per division a trace can take.
std::span<const ChoiceValue> volts_per_div();

}  // namespace kavrix::scope
