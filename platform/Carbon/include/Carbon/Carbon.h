// The few Carbon and Core Services calls the system makes: time since start
// on the host clock, the developer diagnostic, and the standard alert.
#pragma once

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

// ---- Time -------------------------------------------------------------------------
// AbsoluteTime counts host-time units (the 24 MHz clock of CoreAudio's host
// time); Nanoseconds counts nanoseconds of CLOCK_MONOTONIC.
typedef UInt64 AbsoluteTime;
typedef UInt64 Nanoseconds;

CF_EXPORT AbsoluteTime UpTime(void);
CF_EXPORT AbsoluteTime SubAbsoluteFromAbsolute(AbsoluteTime left, AbsoluteTime right);
CF_EXPORT Nanoseconds AbsoluteToNanoseconds(AbsoluteTime time);
CF_EXPORT AbsoluteTime NanosecondsToAbsolute(Nanoseconds nanos);

// ---- Diagnostics ------------------------------------------------------------------
// Writes one diagnostic line on the standard error stream and returns.
CF_EXPORT void Debugger(void);

// ---- Alerts -----------------------------------------------------------------------
// Texts are length-prefixed: one length byte, then the characters.
typedef const unsigned char* ConstStr255Param;
typedef const unsigned char* ConstStringPtr;
typedef void* ModalFilterUPP;
typedef SInt16 AlertType;

enum {
    kAlertStopAlert = 0,
    kAlertNoteAlert = 1,
    kAlertCautionAlert = 2,
    kAlertPlainAlert = 3,
};
enum {
    kAlertStdAlertOKButton = 1,
    kAlertStdAlertCancelButton = 2,
    kAlertStdAlertOtherButton = 3,
    kAlertStdAlertHelpButton = 4,
};
enum { kWindowDefaultPosition = 0 };

typedef struct AlertStdAlertParamRec {
    Boolean movable;
    Boolean helpButton;
    ModalFilterUPP filterProc;
    ConstStringPtr defaultText;  // null: the platform's "OK"
    ConstStringPtr cancelText;  // null: no cancel button
    ConstStringPtr otherText;  // null: no third button
    SInt16 defaultButton;
    SInt16 cancelButton;
    UInt16 position;
} AlertStdAlertParamRec;

// Shows the alert and waits for a button: a dialog when a display is
// there, a prompt on the terminal otherwise. *outItemHit gets the button's
// item number; it is left alone when the alert cannot be shown or gets no
// answer (end of input, dialog closed), and the result is then -1, else 0.
// Buttons: param null gives one "OK" (item 1); otherwise defaultText (null:
// "OK") is item 1, cancelText item 2, otherText item 3. On the terminal the
// answer is a button's text in any case, and a bare Return picks the default.
CF_EXPORT OSErr StandardAlert(AlertType alertType, ConstStr255Param error, ConstStr255Param explanation,
                              const AlertStdAlertParamRec* param, SInt16* outItemHit);

CF_EXTERN_C_END
