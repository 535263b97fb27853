// Shows one StandardAlert and reports the outcome on standard error:
//   alert-probe confirm   the Yes / No confirmation (Yes default, No cancel)
//   alert-probe ok        an alert with no parameter record (one OK button)
//   alert-probe three     Save / Cancel / Don't Save, with Cancel (item 2) the default
#include <Carbon/Carbon.h>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    static const unsigned char title[] = "\021Olmar Uninstaller";
    static const unsigned char text[] = "\015Line one\nTwo.";
    AlertStdAlertParamRec confirm = {
        true, false, nullptr, (const unsigned char*)"\003Yes", (const unsigned char*)"\002No", nullptr, 1, 2, 0};
    AlertStdAlertParamRec three = {true,
                                   false,
                                   nullptr,
                                   (const unsigned char*)"\004Save",
                                   (const unsigned char*)"\006Cancel",
                                   (const unsigned char*)"\012Don't Save",
                                   2,
                                   2,
                                   0};
    const AlertStdAlertParamRec* param = nullptr;
    if (argc > 1 && strcmp(argv[1], "confirm") == 0) param = &confirm;
    if (argc > 1 && strcmp(argv[1], "three") == 0) param = &three;
    SInt16 item = 0;
    OSErr err = StandardAlert(kAlertCautionAlert, title, text, param, &item);
    fprintf(stderr, "item=%d err=%d\n", item, err);
    return 0;
}
