/* The public header as a strict C11 compiler sees it (built with -std=c11
 * -pedantic -Werror), and its bit-field helpers on the configuration bytes
 * the board documents as examples. Exits non-zero on the first mismatch. */
#include <KavrixIO.h>

#include <stdio.h>
#include <string.h>

static int failures;

static void expect(const char* what, unsigned got, unsigned want) {
  if (got != want) {
    fprintf(stderr, "%s: got %u, want %u\n", what, got, want);
    ++failures;
  }
}

int main(void) {
  ADCConfig c;
  memset(&c, 0, sizeof c);

  /* Option byte 0x36 and trigger byte 0x9B, field by field. */
  c.Option = 0x36;
  c.Trigger = 0x9B;
  expect("OSISelect", KAVRIX_ADC_GET(&c, OSISELECT), 6);
  expect("VoltRange", KAVRIX_ADC_GET(&c, VOLTRANGE), 1);
  expect("PeriodUnit", KAVRIX_ADC_GET(&c, PERIODUNIT), 1);
  expect("SampleMode", KAVRIX_ADC_GET(&c, SAMPLEMODE), 3);
  expect("TriggerEdge", KAVRIX_ADC_GET(&c, TRIGGEREDGE), 2);
  expect("CompareCond", KAVRIX_ADC_GET(&c, COMPARECOND), 1);
  expect("Running", KAVRIX_ADC_GET(&c, RUNNING), 1);

  /* Setting a field touches its bits only, and a value wider than the
   * field is cut to it. */
  KAVRIX_ADC_SET(&c, SAMPLEMODE, 1);
  expect("trigger byte after SampleMode 1", c.Trigger, 0x99);
  KAVRIX_ADC_SET(&c, OSISELECT, 0xF);
  expect("option byte after OSISelect 15", c.Option, 0x37);
  ADC_SET(&c, RUNNING, 0);
  expect("trigger byte after Running 0", c.Trigger, 0x19);

  /* The older names are the same values as the KAVRIX_ ones. */
  expect("ADC_GET", ADC_GET(&c, SAMPLEMODE), KAVRIX_ADC_GET(&c, SAMPLEMODE));
  expect("DEV_NOT_EXIST", DEV_NOT_EXIST, KAVRIX_DEV_NOT_EXIST);
  expect("DEV_EXIST_UNOPENED", DEV_EXIST_UNOPENED, 1);
  expect("DEV_EXIST_OPENED", DEV_EXIST_OPENED, 2);
  expect("USB_DEVICE_PLUGGED", USB_DEVICE_PLUGGED, KAVRIX_USB_DEVICE_PLUGGED);
  expect("USB_DEVICE_REMOVED", USB_DEVICE_REMOVED, 0);

  /* The declarations are what the library exports: take each one's address. */
  {
    uint8_t (*open_device)(void) = Kavrix_OpenDevice;
    uint8_t (*read_run)(uint8_t, uint8_t*, uint32_t, uint32_t*, uint64_t*) = Kavrix_ReadFIFORun;
    uint8_t (*notify)(uint8_t, USBNotifyCallback) = Kavrix_SetUSBNotify;
    uint8_t (*read_run_wait)(uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t*, uint64_t*,
                             KavrixFIFOStatus*) = Kavrix_ReadFIFORunWait;
    expect("exports resolved", open_device != NULL && read_run != NULL && notify != NULL && read_run_wait != NULL, 1);
  }
  return failures == 0 ? 0 : 1;
}
