/*
 * KavrixIO: find, open and command the 8-channel 16-bit simultaneous-sampling
 * USB data-acquisition boards.
 *
 * Every export returns an unsigned 8-bit value and never throws:
 *   - the open functions return the device index (0 to 9) or 255;
 *   - the close functions always return 1;
 *   - Kavrix_GetSerialNo returns the slot state (DEV_*);
 *   - Kavrix_SetUSBNotify always returns 0;
 *   - every other export returns 1 for success and 0 for failure.
 * Device index 255 means "no device". Every call is traced to KavrixIO.log
 * in the process's working directory at load time.
 *
 * Usable from C and C++. Link with -lKavrixIO (pkg-config: kavrixio).
 */
#ifndef KAVRIXIO_H
#define KAVRIXIO_H

#include <stdint.h>

#if defined(__GNUC__)
#define KAVRIX_API __attribute__((visibility("default")))
#else
#define KAVRIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Slot states, as Kavrix_GetSerialNo reports them. */
enum {
  DEV_NOT_EXIST = 0,
  DEV_EXIST_UNOPENED = 1,
  DEV_EXIST_OPENED = 2
};

/* Events passed to the hot-plug callback. */
#define USB_DEVICE_PLUGGED 0x80u
#define USB_DEVICE_REMOVED 0x00u

/* No device: what the open functions return on failure. */
#define KAVRIX_NO_DEVICE 255u

/* Called on the library's monitor thread when a board arrives or leaves. */
typedef void (*USBNotifyCallback)(uint8_t byIndex, uint32_t dwEvent);

/*
 * The converter's 20-byte configuration record, exchanged byte for byte with
 * the board. Multi-byte fields are little-endian on the wire; on the
 * little-endian hosts this library supports they are plain integers. Every
 * field is naturally aligned, so the layout is the same with every compiler
 * (checked below). Reserved bytes and bits belong to the firmware: keep them
 * as the board reported them.
 */
typedef struct ADCConfig {
  uint8_t Option;          /* 0: OSISelect 0-2, reserved 3, VoltRange 4, PeriodUnit 5, reserved 6-7 */
  uint8_t Trigger;         /* 1: SampleMode 0-1, TriggerEdge 2-3, CompareCond 4, reserved 5-6, Running 7 */
  uint8_t Reserved2[2];    /* 2 */
  uint8_t CompareChannel;  /* 4: 0..7 = AN1..AN8 */
  uint8_t Reserved5[3];    /* 5 */
  uint16_t SamplePeriod;   /* 8: in us or ms, as PeriodUnit selects */
  uint16_t CompareLevel;   /* 10 */
  uint8_t Reserved12[4];   /* 12 */
  uint32_t SampleCount;    /* 16: samples to take */
} ADCConfig;

/* Bit fields of the option and trigger bytes, by name: a mask and a shift. */
#define ADC_OSISELECT    0, 0, 3
#define ADC_VOLTRANGE    0, 4, 1
#define ADC_PERIODUNIT   0, 5, 1
#define ADC_SAMPLEMODE   1, 0, 2
#define ADC_TRIGGEREDGE  1, 2, 2
#define ADC_COMPARECOND  1, 4, 1
#define ADC_RUNNING      1, 7, 1

static inline unsigned ADCConfig_GetBits(const ADCConfig* c, int byteOffset, int shift, int width) {
  const uint8_t b = byteOffset == 0 ? c->Option : c->Trigger;
  return (unsigned)(b >> shift) & ((1u << width) - 1u);
}

static inline void ADCConfig_SetBits(ADCConfig* c, int byteOffset, int shift, int width, unsigned value) {
  uint8_t* b = byteOffset == 0 ? &c->Option : &c->Trigger;
  const unsigned mask = ((1u << width) - 1u) << shift;
  *b = (uint8_t)((*b & ~mask) | ((value << shift) & mask));
}

/* ADC_GET(cfg, OSISELECT) and ADC_SET(cfg, VOLTRANGE, 1) reach a bit field by name. */
#define ADC_GET_(c, f) ADCConfig_GetBits((c), f)
#define ADC_SET_(c, f, v) ADCConfig_SetBits((c), f, (v))
#define ADC_GET(c, name) ADC_GET_((c), ADC_##name)
#define ADC_SET(c, name, v) ADC_SET_((c), ADC_##name, (v))

#ifdef __cplusplus
static_assert(sizeof(ADCConfig) == 20, "ADCConfig is 20 bytes");
static_assert(__builtin_offsetof(ADCConfig, CompareChannel) == 4, "CompareChannel at 4");
static_assert(__builtin_offsetof(ADCConfig, SamplePeriod) == 8, "SamplePeriod at 8");
static_assert(__builtin_offsetof(ADCConfig, CompareLevel) == 10, "CompareLevel at 10");
static_assert(__builtin_offsetof(ADCConfig, SampleCount) == 16, "SampleCount at 16");
#else
_Static_assert(sizeof(ADCConfig) == 20, "ADCConfig is 20 bytes");
_Static_assert(__builtin_offsetof(ADCConfig, CompareChannel) == 4, "CompareChannel at 4");
_Static_assert(__builtin_offsetof(ADCConfig, SamplePeriod) == 8, "SamplePeriod at 8");
_Static_assert(__builtin_offsetof(ADCConfig, CompareLevel) == 10, "CompareLevel at 10");
_Static_assert(__builtin_offsetof(ADCConfig, SampleCount) == 16, "SampleCount at 16");
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "KavrixIO.h: ADCConfig's integer fields assume a little-endian host"
#endif

/* Opening and closing. */
KAVRIX_API uint8_t Kavrix_OpenDevice(void);
KAVRIX_API uint8_t Kavrix_OpenDeviceByNumber(const char* pSerial);
KAVRIX_API uint8_t Kavrix_CloseDevice(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_CloseDeviceByNumber(const char* pSerial);

/* ADC commands. pCodes receives eight codes, AN1..AN8, each LSB first. */
KAVRIX_API uint8_t Kavrix_ADCSetConfig(uint8_t byIndex, const ADCConfig* pConfig);
KAVRIX_API uint8_t Kavrix_ADCGetConfig(uint8_t byIndex, ADCConfig* pConfig);
KAVRIX_API uint8_t Kavrix_ADCRead(uint8_t byIndex, uint16_t* pCodes);
KAVRIX_API uint8_t Kavrix_ADCStart(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_ADCStop(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_ADCStandBy(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_ADCReset(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_ADCCancel(uint8_t byIndex);

/* Sample FIFO: 16 bytes per conversion, AN1..AN8 little-endian. */
KAVRIX_API uint8_t Kavrix_InitFIFO(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_GetFIFOLeft(uint8_t byIndex, uint32_t* pdwLeft);
KAVRIX_API uint8_t Kavrix_ReadFIFO(uint8_t byIndex, uint8_t* pBuffer, uint32_t dwSize, uint32_t* pdwRead);

/* Loss-exact streaming: every conversion the converter makes has an index,
 * stored or dropped, so a reader knows exactly which conversions it missed. */
typedef struct KavrixFIFOStatus {
  uint64_t Produced;      /* conversions the converter made since the FIFO was last initialised */
  uint64_t Dropped;       /* of those, conversions lost because the FIFO was full */
  uint64_t NextIndex;     /* index of the oldest conversion in the FIFO: the first one the next read returns */
  uint32_t LevelBytes;    /* bytes in the FIFO now */
  uint32_t CapacityBytes; /* the FIFO's size in bytes */
  uint8_t  Running;       /* 1 while the converter samples */
  uint8_t  Reserved[7];
} KavrixFIFOStatus;      /* 40 bytes */

#ifdef __cplusplus
static_assert(sizeof(KavrixFIFOStatus) == 40, "KavrixFIFOStatus is 40 bytes");
static_assert(__builtin_offsetof(KavrixFIFOStatus, LevelBytes) == 24, "LevelBytes at 24");
static_assert(__builtin_offsetof(KavrixFIFOStatus, Running) == 32, "Running at 32");
#else
_Static_assert(sizeof(KavrixFIFOStatus) == 40, "KavrixFIFOStatus is 40 bytes");
_Static_assert(__builtin_offsetof(KavrixFIFOStatus, LevelBytes) == 24, "LevelBytes at 24");
_Static_assert(__builtin_offsetof(KavrixFIFOStatus, Running) == 32, "Running at 32");
#endif

KAVRIX_API uint8_t Kavrix_GetFIFOStatus(uint8_t byIndex, KavrixFIFOStatus* pStatus);
KAVRIX_API uint8_t Kavrix_ReadFIFORun(uint8_t byIndex, uint8_t* pBuffer, uint32_t dwSize,
                                      uint32_t* pdwRead, uint64_t* pqwFirstIndex);

/* Device information. Version selector: 0 library, 1 driver, 2 firmware,
 * 3 second firmware text; the buffer holds at least 50 bytes. The serial
 * buffer holds at least 10 bytes. */
KAVRIX_API uint8_t Kavrix_GetVersion(uint8_t byIndex, uint8_t bySelect, char* pBuffer);
KAVRIX_API uint8_t Kavrix_GetSerialNo(uint8_t byIndex, char* pBuffer);

/* DFU control. */
KAVRIX_API uint8_t Kavrix_DFUMode(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_DFUPinSet(uint8_t byIndex, uint8_t byLevel);
KAVRIX_API uint8_t Kavrix_DFUPinGet(uint8_t byIndex, uint8_t* pbyLevel);

/* Hot-plug notification and the log switch (nonzero: log on). */
KAVRIX_API uint8_t Kavrix_SetUSBNotify(uint8_t byLogSwitch, USBNotifyCallback pCallback);

#ifdef __cplusplus
}
#endif

#endif /* KAVRIXIO_H */
