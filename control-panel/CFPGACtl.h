// Device control: the application's only path to the unit, through the
// kernel extension's user client. Holds the application's copy of the
// device information block and sends it whole whenever a setting changes.
#pragma once

#include <IOKit/IOKitLib.h>
#include <KernelInterface.h>
#include <cstdint>

class CFPGACtl {
public:
    CFPGACtl();
    // A unit arrived: the kernel extension is looked up and connected to
    // again (it may have been restarted) and the block read anew.
    void Reopen();

    int32_t GetBoxCount();
    uint32_t GetSampleRate();
    uint32_t GetClockSource();

    bool SetSampleRate(uint32_t rateCode);
    bool SetClockSource(uint32_t clockSourceCode);
    bool SetBufferSize(uint32_t bufferSizeCode);

    bool ReadDataWord(int32_t offset, int32_t* value);
    bool WriteDataWord(int32_t offset, int32_t value);

    int32_t GetRBUSSource();
    int32_t SetRBUSSource(int32_t source);

private:
    // Connects to the kernel extension and reads the block; failures are
    // signalled with Debugger at start only.
    void Open(bool signalFailures);
    bool SetCode(uint32_t Kestrane::DeviceInfoBlock::*field, uint32_t code);
    void ReadDeviceInfo();

    io_connect_t mConnection;
};

// The application's copy of the device information block.
extern Kestrane::DeviceInfoBlock gDeviceInfo;
// The box that register requests address; nothing changes it.
extern int32_t gCurrentDevice;
// The single device-control object, made by the main window and never deleted.
extern CFPGACtl* MyFPGACtl;
