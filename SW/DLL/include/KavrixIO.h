/*
 * KavrixIO: find, open and command the 8-channel 16-bit simultaneous-sampling
 * USB data-acquisition boards.
 *
 * Usable from C and C++. Link with -lKavrixIO (pkg-config: kavrixio; CMake:
 * find_package(KavrixIO), target KavrixIO::KavrixIO).
 *
 * Results. Every export returns an unsigned 8-bit value and never throws:
 *   - the open functions return the device index (0 to 9) or 255;
 *   - the close functions always return 1;
 *   - Kavrix_GetSerialNo returns the slot state (KAVRIX_DEV_*);
 *   - Kavrix_SetUSBNotify always returns 0;
 *   - every other export returns 1 for success and 0 for failure.
 * Device index 255 (KAVRIX_NO_DEVICE) means "no device"; only 0 to 9 name a
 * slot, and any other index fails at once with nothing sent. On failure an
 * export leaves the caller's outputs as they were unless its comment says
 * otherwise. Buffers are the caller's and borrowed for the call only; the
 * library keeps no pointer but the hot-plug callback.
 *
 * The device table. Ten slots, shared by every process of the user that has
 * the library loaded. A board keeps its slot while it stays plugged in; a
 * board is open in at most one process, and a device index is good only in
 * the process that opened it.
 *
 * Blocking. Every request to the board's driver has a deadline: 5 s by
 * default, far above any legitimate request (a 64 MiB FIFO read included).
 * The environment variable KAVRIX_DRIVER_TIMEOUT_MS, read when the library
 * is loaded, sets it in milliseconds (1 to 86400000). A request that misses
 * its deadline fails with the export's failure result and log line, and its
 * connection is failed for good, as for a board that left: every later
 * command on that index fails at once until the board is closed and opened
 * again. Opening waits at most 2 s for the driver, closing at most 2 s for
 * the driver to let go of the board (both less when the deadline is
 * shorter). Right after the library is loaded, the open functions and
 * Kavrix_GetSerialNo first wait (at most 2 s) until this process's hot-plug
 * monitor has run its first listing of the boards, so a call at the top of
 * main() finds the boards already plugged in.
 *
 * Threads. Every export may be called from any thread. Requests on one
 * board are served one at a time; boards never wait for each other. No call
 * may overlap the library's unload (dlclose, or the end of the process):
 * stop calling from other threads first. The library starts one thread per
 * process, its hot-plug monitor; it is created with every asynchronously
 * delivered signal blocked, so the program's signals reach the program's
 * own threads (a signalfd or sigwait works as usual).
 *
 * fork(). The child of a fork() keeps its own hold on the device table (a
 * parent that exits never removes the table its child still uses) and
 * starts its own hot-plug monitor on its first call into the library. The
 * boards the parent opened stay the parent's: in the child, commands on
 * them fail with nothing sent. A child that never calls into the library
 * (it execs or exits) leaves no trace in the log or the table.
 *
 * The log. Every call is traced, as CR LF lines, to a log file opened and
 * emptied when the library is loaded: KavrixIO.log in the process's working
 * directory, or the file the environment variable KAVRIX_LOG names; with
 * KAVRIX_LOG set but empty there is no log. Only a regular file that belongs
 * to the process's effective user is used (never a symbolic link, a named
 * pipe or someone else's file): otherwise the library runs without a log.
 * The log switch of Kavrix_SetUSBNotify drops or resumes the lines.
 */
#ifndef KAVRIXIO_H
#define KAVRIXIO_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KAVRIX_API __attribute__((visibility("default")))
#else
#define KAVRIX_API
#endif

/* The layout checks below, written once for C11 and C++. */
#ifdef __cplusplus
#define KAVRIX_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define KAVRIX_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Names. Every name this header defines starts with KAVRIX_, Kavrix or
 * ADCConfig, except the older bare names (DEV_*, USB_DEVICE_*, ADC_*), which
 * programs written against earlier releases use and which stay. New code
 * should use the KAVRIX_ names; both spellings mean the same values.
 */

/* Slot states, as Kavrix_GetSerialNo reports them. */
enum {
  KAVRIX_DEV_NOT_EXIST = 0,      /* the slot is empty */
  KAVRIX_DEV_EXIST_UNOPENED = 1, /* a board is present and opened by nobody */
  KAVRIX_DEV_EXIST_OPENED = 2    /* a board is present and opened by some process */
};
#define DEV_NOT_EXIST KAVRIX_DEV_NOT_EXIST
#define DEV_EXIST_UNOPENED KAVRIX_DEV_EXIST_UNOPENED
#define DEV_EXIST_OPENED KAVRIX_DEV_EXIST_OPENED

/* Events passed to the hot-plug callback. */
#define KAVRIX_USB_DEVICE_PLUGGED 0x80u
#define KAVRIX_USB_DEVICE_REMOVED 0x00u
#define USB_DEVICE_PLUGGED KAVRIX_USB_DEVICE_PLUGGED
#define USB_DEVICE_REMOVED KAVRIX_USB_DEVICE_REMOVED

/* No device: what the open functions return on failure, and the index that
 * names no slot. */
#define KAVRIX_NO_DEVICE 255u

/*
 * The hot-plug callback: byIndex is the board's slot, dwEvent
 * KAVRIX_USB_DEVICE_PLUGGED or KAVRIX_USB_DEVICE_REMOVED. It runs on the library's monitor
 * thread, one event at a time, after the device table has been updated; no
 * further event is handled until it returns. It may call any export
 * (opening the board that arrived, say) and may end the process with
 * exit(). It must not unload the library (dlclose), and must not wait for
 * another thread that is itself in Kavrix_SetUSBNotify(..., NULL).
 */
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

/* Bit fields of the option and trigger bytes, by name. Each name stands for
 * a triplet: the byte (0 Option, 1 Trigger), the shift of the field's lowest
 * bit, and the field's width in bits. */
#define KAVRIX_ADC_OSISELECT    0, 0, 3 /* oversampling: 0 none, 1..6 = 2, 4 ... 64 */
#define KAVRIX_ADC_VOLTRANGE    0, 4, 1 /* 0: +-5 V, 1: +-10 V */
#define KAVRIX_ADC_PERIODUNIT   0, 5, 1 /* SamplePeriod in 0: us, 1: ms */
#define KAVRIX_ADC_SAMPLEMODE   1, 0, 2 /* 0 IO trigger, 1 periodic, 2 IO trigger + periodic, 3 level trigger + periodic */
#define KAVRIX_ADC_TRIGGEREDGE  1, 2, 2 /* edge of the IO trigger: 0 falling, 1 rising, 2 both */
#define KAVRIX_ADC_COMPARECOND  1, 4, 1 /* level trigger: 0 greater or equal, 1 less or equal */
#define KAVRIX_ADC_RUNNING      1, 7, 1 /* set by the board while it samples */
#define ADC_OSISELECT   KAVRIX_ADC_OSISELECT
#define ADC_VOLTRANGE   KAVRIX_ADC_VOLTRANGE
#define ADC_PERIODUNIT  KAVRIX_ADC_PERIODUNIT
#define ADC_SAMPLEMODE  KAVRIX_ADC_SAMPLEMODE
#define ADC_TRIGGEREDGE KAVRIX_ADC_TRIGGEREDGE
#define ADC_COMPARECOND KAVRIX_ADC_COMPARECOND
#define ADC_RUNNING     KAVRIX_ADC_RUNNING

static inline unsigned ADCConfig_GetBits(const ADCConfig* c, int byteOffset, int shift, int width) {
  const uint8_t b = byteOffset == 0 ? c->Option : c->Trigger;
  return (unsigned)(b >> shift) & ((1u << width) - 1u);
}

static inline void ADCConfig_SetBits(ADCConfig* c, int byteOffset, int shift, int width, unsigned value) {
  uint8_t* b = byteOffset == 0 ? &c->Option : &c->Trigger;
  const unsigned mask = ((1u << width) - 1u) << shift;
  *b = (uint8_t)((*b & ~mask) | ((value << shift) & mask));
}

/* KAVRIX_ADC_GET(cfg, OSISELECT) and KAVRIX_ADC_SET(cfg, VOLTRANGE, 1) reach
 * a bit field by name; ADC_GET and ADC_SET are the older spellings. */
#define KAVRIX_ADC_GET_(c, f) ADCConfig_GetBits((c), f)
#define KAVRIX_ADC_SET_(c, f, v) ADCConfig_SetBits((c), f, (v))
#define KAVRIX_ADC_GET(c, name) KAVRIX_ADC_GET_((c), KAVRIX_ADC_##name)
#define KAVRIX_ADC_SET(c, name, v) KAVRIX_ADC_SET_((c), KAVRIX_ADC_##name, (v))
#define ADC_GET_(c, f) KAVRIX_ADC_GET_(c, f)
#define ADC_SET_(c, f, v) KAVRIX_ADC_SET_(c, f, v)
#define ADC_GET(c, name) KAVRIX_ADC_GET(c, name)
#define ADC_SET(c, name, v) KAVRIX_ADC_SET(c, name, v)

KAVRIX_STATIC_ASSERT(sizeof(ADCConfig) == 20, "ADCConfig is 20 bytes");
KAVRIX_STATIC_ASSERT(offsetof(ADCConfig, CompareChannel) == 4, "CompareChannel at 4");
KAVRIX_STATIC_ASSERT(offsetof(ADCConfig, SamplePeriod) == 8, "SamplePeriod at 8");
KAVRIX_STATIC_ASSERT(offsetof(ADCConfig, CompareLevel) == 10, "CompareLevel at 10");
KAVRIX_STATIC_ASSERT(offsetof(ADCConfig, SampleCount) == 16, "SampleCount at 16");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "KavrixIO.h: ADCConfig's integer fields assume a little-endian host"
#endif

/*
 * Opening and closing.
 *
 * Kavrix_OpenDevice opens the first board, in slot order, that is present
 * and opened by nobody. Returns its device index, or 255 when there is none
 * (or the driver refused every one). Blocks at most 2 s per board tried.
 *
 * Kavrix_OpenDeviceByNumber opens the board of the first slot whose device
 * path contains pSerial (zero-terminated). The path is stored upper-cased
 * and pSerial is not converted, so the match is case-sensitive and may be
 * anywhere in the path ("0483" matches every board): pass the 8-character
 * serial as Kavrix_GetSerialNo gives it, and check it after opening. Returns
 * the device index, or 255 when no slot matches, when the first matching
 * slot is not present-and-unopened, or when the open fails.
 *
 * Kavrix_CloseDevice closes the board of slot byIndex if this process opened
 * it (also after the board was removed, which releases its handle), and
 * Kavrix_CloseDeviceByNumber the board of the first slot whose path contains
 * pSerial, if it is open. Both always return 1. A close waits (at most 2 s)
 * until the driver has let go of the board, so it can be opened again at
 * once; a request of another thread still running on that board fails.
 */
KAVRIX_API uint8_t Kavrix_OpenDevice(void);
KAVRIX_API uint8_t Kavrix_OpenDeviceByNumber(const char* pSerial);
KAVRIX_API uint8_t Kavrix_CloseDevice(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_CloseDeviceByNumber(const char* pSerial);

/*
 * ADC commands, each one request to the board of slot byIndex (opened by
 * this process). 1 on success, 0 on failure.
 *   Kavrix_ADCSetConfig sends the 20-byte record as it is; the board keeps
 *     the reserved bytes, so fill them from Kavrix_ADCGetConfig.
 *   Kavrix_ADCGetConfig reads the board's record into *pConfig (untouched
 *     on failure). Running (Trigger bit 7) is set while the board samples.
 *   Kavrix_ADCRead converts once: pCodes receives eight 16-bit
 *     two's-complement codes, AN1..AN8 (16 bytes; unspecified on failure).
 *   Kavrix_ADCStart / Kavrix_ADCStop start and stop continuous sampling into
 *     the driver's FIFO; Kavrix_ADCStandBy puts the converter into stand-by.
 *   Kavrix_ADCReset writes the reset packet to the board's pipe and waits
 *     100 ms for it to be taken (then it cancels the write and fails).
 *   Kavrix_ADCCancel asks the driver to cancel what it holds.
 */
KAVRIX_API uint8_t Kavrix_ADCSetConfig(uint8_t byIndex, const ADCConfig* pConfig);
KAVRIX_API uint8_t Kavrix_ADCGetConfig(uint8_t byIndex, ADCConfig* pConfig);
KAVRIX_API uint8_t Kavrix_ADCRead(uint8_t byIndex, uint16_t* pCodes);
KAVRIX_API uint8_t Kavrix_ADCStart(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_ADCStop(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_ADCStandBy(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_ADCReset(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_ADCCancel(uint8_t byIndex);

/*
 * The driver's sample FIFO: 16 bytes per conversion, AN1..AN8, each 16-bit
 * little-endian, in the order converted.
 *   Kavrix_InitFIFO empties it and restarts the conversion index at 0.
 *   Kavrix_GetFIFOLeft stores the bytes waiting in *pdwLeft (untouched on
 *     failure).
 *   Kavrix_ReadFIFO (board opened by this process) takes up to dwSize bytes
 *     of whole conversions into pBuffer, in one request, and stores their
 *     number in *pdwRead (may be null). It knows nothing of conversions the
 *     full FIFO dropped: use Kavrix_ReadFIFORun to learn where they were.
 * A read that fails after it was sent (the board left, the driver stopped)
 * may have taken conversions out of the FIFO that never reached the caller:
 * they count as read, not as dropped.
 */
KAVRIX_API uint8_t Kavrix_InitFIFO(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_GetFIFOLeft(uint8_t byIndex, uint32_t* pdwLeft);
KAVRIX_API uint8_t Kavrix_ReadFIFO(uint8_t byIndex, uint8_t* pBuffer, uint32_t dwSize, uint32_t* pdwRead);

/*
 * Loss-exact streaming. Every conversion the converter makes gets the next
 * index, whether the FIFO stores it or drops it for want of room: counting
 * starts at 0 when the board is plugged in and again with the first
 * conversion after each Kavrix_InitFIFO (Kavrix_ADCStart does not restart
 * it; a caller that needs a time axis initialises the FIFO before each
 * start). Conversions a level-triggered board discards while it waits get
 * no index. A full FIFO drops the new conversion, so the stored ones stay in
 * order and every hole lies between two stored conversions or after the
 * last. As seen through these calls:
 *   conversions read + Dropped + LevelBytes / 16 == Produced
 * (conversions taken with Kavrix_ReadFIFO count as read).
 */
typedef struct KavrixFIFOStatus {
  uint64_t Produced;      /* conversions the converter made since the FIFO was last initialised */
  uint64_t Dropped;       /* of those, conversions lost because the FIFO was full */
  uint64_t NextIndex;     /* index of the oldest conversion in the FIFO: the first one the next read returns */
  uint32_t LevelBytes;    /* bytes in the FIFO now */
  uint32_t CapacityBytes; /* the FIFO's size in bytes */
  uint8_t  Running;       /* 1 while the converter samples */
  uint8_t  Reserved[7];
} KavrixFIFOStatus;      /* 40 bytes */

KAVRIX_STATIC_ASSERT(sizeof(KavrixFIFOStatus) == 40, "KavrixFIFOStatus is 40 bytes");
KAVRIX_STATIC_ASSERT(offsetof(KavrixFIFOStatus, LevelBytes) == 24, "LevelBytes at 24");
KAVRIX_STATIC_ASSERT(offsetof(KavrixFIFOStatus, Running) == 32, "Running at 32");

/*
 * Kavrix_GetFIFOStatus fills *pStatus with the FIFO's figures, read at one
 * moment (all of the record, or nothing: untouched on failure). Like
 * Kavrix_GetFIFOLeft it needs no more than the slot's handle. With an empty
 * FIFO, NextIndex equals Produced.
 *
 * Kavrix_ReadFIFORun (board opened by this process) takes one run of
 * conversions with consecutive indices out of the FIFO: at most
 * dwSize / 16 whole conversions into pBuffer, their bytes in *pdwRead and
 * the index of the first in *pqwFirstIndex. A run never spans a hole: when
 * the FIFO holds conversions on both sides of one, the read ends at it and
 * the next read starts after it. So the conversions missing are exactly
 * those between the index a reader expected and *pqwFirstIndex. With an
 * empty FIFO it succeeds with *pdwRead 0 and *pqwFirstIndex the index of the
 * next conversion to come (Produced), which shows a hole after the last
 * stored conversion. A first index below the one expected means the FIFO
 * was initialised meanwhile: a new stream began.
 * dwSize below 16, or a null pBuffer, pdwRead or pqwFirstIndex, fails with
 * nothing sent. On failure *pdwRead and *pqwFirstIndex are untouched and
 * pBuffer's contents are unspecified. One request, the conversions straight
 * into pBuffer (no copy), blocking at most the driver's deadline.
 *
 * Both fail on a driver that does not know these requests (it answers
 * "invalid function"): such a driver cannot say where losses were; use
 * Kavrix_ReadFIFO and Kavrix_GetFIFOLeft with it.
 */
KAVRIX_API uint8_t Kavrix_GetFIFOStatus(uint8_t byIndex, KavrixFIFOStatus* pStatus);
KAVRIX_API uint8_t Kavrix_ReadFIFORun(uint8_t byIndex, uint8_t* pBuffer, uint32_t dwSize,
                                      uint32_t* pdwRead, uint64_t* pqwFirstIndex);

/*
 * Kavrix_ReadFIFORunWait is Kavrix_ReadFIFORun with a wait in front, served
 * by the driver in one request: no polling. It returns as soon as any of
 * these holds, then reads exactly as Kavrix_ReadFIFORun would:
 *   - the FIFO holds min(dwMinBytes, dwSize, CapacityBytes) bytes, rounded
 *     down to whole conversions (dwMinBytes 0 counts as one conversion);
 *   - the FIFO is full, or the run at its head ends before that (a hole
 *     follows it);
 *   - the converter is not running (stopped, never started, or its
 *     SampleCount reached): what is stored comes back at once, possibly
 *     nothing;
 *   - dwTimeoutMs has passed: what is stored comes back, possibly nothing.
 *     A time-out is a success. dwTimeoutMs 0 does not wait; above 86400000
 *     the call fails with nothing sent;
 *   - another thread calls the library for this board (below).
 * pStatus may be null; otherwise it receives the FIFO's figures once the
 * read is done, as Kavrix_GetFIFOStatus would give them (untouched on
 * failure). Indexes, holes, failures and the accounting are those of
 * Kavrix_ReadFIFORun. The library waits for the reply at most dwTimeoutMs
 * plus the driver's deadline (KAVRIX_DRIVER_TIMEOUT_MS).
 *
 * Calls on one board are served one at a time, with one exception: a call
 * from another thread on a board where Kavrix_ReadFIFORunWait waits first
 * ends that wait. The waiting call returns as on a time-out, and the other
 * call is served right after it, never waiting out the time-out. A waiting
 * read started while another thread already waits on the same board does
 * not wait (as dwTimeoutMs 0), so a looping reader cannot keep a command
 * out. Kavrix_CloseDevice from another thread ends the wait, then closes:
 * the waiting call may return success or failure, and callers must not rely
 * on which (conversions a failed read took count as read). A board removed
 * or sent to DFU mode during a wait fails the wait at once.
 *
 * With the log on, each call writes its entry and exit lines like the other
 * FIFO calls: a low-latency reader should run with KAVRIX_LOG empty.
 */
KAVRIX_API uint8_t Kavrix_ReadFIFORunWait(uint8_t byIndex, uint8_t* pBuffer, uint32_t dwSize,
                                          uint32_t dwMinBytes, uint32_t dwTimeoutMs,
                                          uint32_t* pdwRead, uint64_t* pqwFirstIndex,
                                          KavrixFIFOStatus* pStatus);

/*
 * Device information.
 *
 * Kavrix_GetVersion writes a version text into pBuffer (at least 50 bytes).
 * bySelect 0: the library's build text, zero-terminated; needs no board, any
 * byIndex (255 included) works. 1: the driver's text, 2: the firmware's,
 * 3: the firmware's second text, of the board of slot byIndex (opened by
 * this process): exactly 50 bytes as the driver or board sent them, with NO
 * terminating zero when the text fills them. On failure the buffer is
 * untouched for selectors 2 and 3; for selector 1 it holds what the driver
 * wrote, if anything. Other selectors fail with the buffer untouched.
 *
 * Kavrix_GetSerialNo writes the 8-character serial cut from slot byIndex's
 * device path into pBuffer (at least 10 bytes: 8 characters and zeros; ten
 * '-' when the path holds no serial) and returns the slot state: 0 empty
 * (buffer zeroed), 1 present and unopened, 2 opened (by some process). It
 * needs no driver. An index of 10 or more returns 0, buffer untouched.
 */
KAVRIX_API uint8_t Kavrix_GetVersion(uint8_t byIndex, uint8_t bySelect, char* pBuffer);
KAVRIX_API uint8_t Kavrix_GetSerialNo(uint8_t byIndex, char* pBuffer);

/*
 * DFU control, each one request to the board of slot byIndex.
 *   Kavrix_DFUMode sends the board into firmware-update mode: it leaves the
 *     bus and comes back as another device (the hot-plug callback hears the
 *     removal); its slot stays as it was until then.
 *   Kavrix_DFUPinSet / Kavrix_DFUPinGet write and read the DFU pin's level
 *     byte (*pbyLevel untouched on failure).
 */
KAVRIX_API uint8_t Kavrix_DFUMode(uint8_t byIndex);
KAVRIX_API uint8_t Kavrix_DFUPinSet(uint8_t byIndex, uint8_t byLevel);
KAVRIX_API uint8_t Kavrix_DFUPinGet(uint8_t byIndex, uint8_t* pbyLevel);

/*
 * Hot-plug notification and the log switch, both set by one call:
 * pCallback (null: none) is called on the monitor thread for every board
 * that arrives or leaves (see USBNotifyCallback), and byLogSwitch turns the
 * log on (nonzero) or off (0) for this process. Always returns 0.
 * Setting a null callback from any other thread returns only once no
 * callback is running, so a program can quiesce its callback before its
 * static objects are destroyed at exit; from inside the callback it returns
 * at once.
 */
KAVRIX_API uint8_t Kavrix_SetUSBNotify(uint8_t byLogSwitch, USBNotifyCallback pCallback);

#ifdef __cplusplus
}
#endif

#endif /* KAVRIXIO_H */
