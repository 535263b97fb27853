// JACK MIDI ports for the setup's endpoints when a JACK server runs: each
// online source gets an output port ("NAME out") and each online destination
// an input port ("NAME in"). A source is enabled while its port has a
// connection. Events go out at the start of the next JACK cycle and come in
// stamped 0 (now); the JACK thread itself never blocks or calls a driver.
#pragma once

#include "ClientService.h"

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <thread>
#include <vector>

namespace olmar::midi {

class JackBridge {
public:
    explicit JackBridge(ClientService* service);
    ~JackBridge();
    JackBridge(const JackBridge&) = delete;
    JackBridge& operator=(const JackBridge&) = delete;

    // Joins the JACK server if one runs; *note says what came of it.
    bool Open(std::string* note);
    void Close();

private:
    // A sink of its source: written on the thread that received, one at a
    // time (the source's route keeps them apart).
    struct OutPort final : Sink {
        void Take(const MIDIPacketList* list) override;
        MIDIEndpointRef source = 0;
        jack_port_t* port = nullptr;
        jack_ringbuffer_t* ring = nullptr;  // [16-bit length][bytes] records, driver thread to JACK thread
        int connections = 0;
        bool retained = false;
    };
    struct InPort {
        MIDIEndpointRef destination = 0;
        jack_port_t* port = nullptr;
        jack_ringbuffer_t* ring = nullptr;  // JACK thread to the sender thread
    };

    static int Process(jack_nframes_t frames, void* arg);
    static void OnConnect(jack_port_id_t a, jack_port_id_t b, int connect, void* arg);
    void Connected(jack_port_id_t id, bool connect);
    void SendLoop();

    ClientService* mService;
    jack_client_t* mClient = nullptr;
    std::vector<std::unique_ptr<OutPort>> mOuts;
    std::vector<std::unique_ptr<InPort>> mIns;
    std::vector<uint8_t> mScratch;  // the JACK thread's, for one event
    std::mutex mConnectLock;
    bool mClosing = false;
    std::thread mSender;
    sem_t mWake;
    std::atomic<bool> mQuit{false};
};

}  // namespace olmar::midi
