// The whole of CoreMIDI in one include, as code written for the platform
// expects it.
#pragma once
#include <CoreMIDI/MIDIServices.h>
