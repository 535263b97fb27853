/*
 * Builds the control panel and carries settings both ways between its two boxes and the unit.
 * Going in, the device-control object's cached block and the RBUS register are turned into box
 * selections, at construction and again when a unit arrives. Going out, a box's change message
 * reaches comboBoxChanged, which picks a clock or rate method that sends the codes. MyFPGACtl must
 * exist before the panel is constructed, because it is used without a null check.
 */
#include "CMainComponent.h"

#include "Binfiles.h"
#include "CFPGACtl.h"
#include "NoDevice.h"

#include <KernelInterface.h>

namespace {

// Item ids of the two boxes.
enum SampleRateItem { k44100Item = 20, k48000Item = 30, k88200Item = 40, k96000Item = 50 };
// Ids start above 0 because a combo box uses 0 for "nothing selected", which UnitClockItem also
// returns when no item fits.
enum ClockSourceItem { kInternalItem = 10, kRbus1Item = 20, kRbus2Item = 30 };

}  // namespace

CMainComponent::CMainComponent()
    : mBackgroundImage(nullptr),
      mNoDevice(nullptr),
      mClockSourceBox(nullptr),
      mSampleRateBox(nullptr),
      mNotifyPort(nullptr),
      mRunLoopSource(nullptr),
      mRunLoop(nullptr),
      mDeviceAddedIterator(0),
      mDeviceRemovedIterator(0) {
    // This can run before the overlay and boxes exist: the initial drains pass a null context, so
    // no device handler is called from here.
    RegisterForIOKitEvents();

    // The overlay goes in first and always on top, so the boxes added later
    // lie beneath it.
    mNoDevice = new NoDevice();
    addAndMakeVisible(mNoDevice);
    mNoDevice->setBounds(0, 0, 396, 257);
    mNoDevice->setAlwaysOnTop(true);
    mNoDevice->setVisible(false);
    mNoDevice->setVisible(MyFPGACtl->GetBoxCount() <= 0);

    juce::Image artwork =
        juce::ImageFileFormat::loadFrom(Binfiles::olmarmacfinal_png, size_t(Binfiles::olmarmacfinal_pngSize));
    // Artwork that fails to decode leaves the pointer null, and paint then draws nothing.
    if (artwork.isValid()) mBackgroundImage = new juce::Image(artwork);

    mSampleRateBox = new juce::ComboBox("SampleRate");
    mSampleRateBox->addItem("44.1 kHz", k44100Item);
    mSampleRateBox->addItem("48 kHz", k48000Item);
    mSampleRateBox->addItem("88.2 kHz", k88200Item);
    mSampleRateBox->addItem("96 kHz", k96000Item);
    addAndMakeVisible(mSampleRateBox);
    mSampleRateBox->addListener(this);
    mSampleRateBox->setBounds(72, 95, 70, 20);
    // Items must have been added in rate-code order by now, since the code is mapped to a position
    // and checked against the item count.
    const int rateIndex = UnitRateIndex();
    if (rateIndex >= 0) mSampleRateBox->setSelectedItemIndex(rateIndex, juce::dontSendNotification);

    mClockSourceBox = new juce::ComboBox("ClockSource");
    mClockSourceBox->addItem("Internal", kInternalItem);
    mClockSourceBox->addItem("Rbus 1", kRbus1Item);
    mClockSourceBox->addItem("Rbus 2", kRbus2Item);
    addAndMakeVisible(mClockSourceBox);
    mClockSourceBox->addListener(this);
    mClockSourceBox->setBounds(250, 95, 70, 20);

    const int clockItem = UnitClockItem();
    // With a change message: the first pass of the message loop re-applies
    // the unit's own clock setting.
    if (clockItem != 0) mClockSourceBox->setSelectedId(clockItem, juce::sendNotificationAsync);

    // Beneath an overlay from the start, the boxes take no keys either.
    mKeysUnderOverlay = std::make_unique<KeysUnderNoDevice>(mNoDevice);
    mSampleRateBox->addKeyListener(mKeysUnderOverlay.get());
    mClockSourceBox->addKeyListener(mKeysUnderOverlay.get());
    // Runs once both boxes exist, so that each one loses its keyboard focus along with the overlay
    // being shown.
    if (mNoDevice->isVisible()) ShowNoDevice(true);

    setBufferedToImage(true);
}

CMainComponent::~CMainComponent() {
    // The notifications name this panel as their context: end them before it goes.
    if (mDeviceAddedIterator != 0) IOObjectRelease(mDeviceAddedIterator);
    if (mDeviceRemovedIterator != 0) IOObjectRelease(mDeviceRemovedIterator);
    if (mNotifyPort != nullptr) IONotificationPortDestroy(mNotifyPort);
    // This only detaches the children; the panel owns them through raw pointers and deletes them
    // below.
    removeAllChildren();
    mSampleRateBox->removeKeyListener(mKeysUnderOverlay.get());
    mClockSourceBox->removeKeyListener(mKeysUnderOverlay.get());
    delete mBackgroundImage;
    delete mSampleRateBox;
    delete mClockSourceBox;
    delete mNoDevice;
}

int CMainComponent::UnitRateIndex() const {
    // Item index = rate code - 1; codes the panel does not offer select nothing.
    const int rateIndex = int(MyFPGACtl->GetSampleRate()) - 1;
    // With four items, code 2 gives index 1 (48 kHz), while code 0 gives -1 and code 5 gives 4,
    // both returned as -1.
    return rateIndex >= 0 && rateIndex < mSampleRateBox->getNumItems() ? rateIndex : -1;
}

int CMainComponent::UnitClockItem() const {
    const uint32_t clockSource = MyFPGACtl->GetClockSource();
    // Read from the unit on each call, unlike the clock source, which comes from the cached block;
    // a failed read counts as 0.
    const int32_t rbusSource = MyFPGACtl->GetRBUSSource();
    if (clockSource == Kestrane::kClockSourceInternal) return kInternalItem;
    if (clockSource == Kestrane::kClockSourceRBUS && rbusSource == Kestrane::kRBUSSourcePort1) return kRbus1Item;
    if (clockSource == Kestrane::kClockSourceRBUS && rbusSource == Kestrane::kRBUSSourcePort2) return kRbus2Item;
    return 0;
}

void CMainComponent::ShowUnitSettings() {
    // Must come first, as both lookups below depend on the connection and block it renews.
    MyFPGACtl->Reopen();
    const int rateIndex = UnitRateIndex();
    if (rateIndex >= 0)
        mSampleRateBox->setSelectedItemIndex(rateIndex, juce::dontSendNotification);
    else
        mSampleRateBox->setSelectedId(0, juce::dontSendNotification);
    mClockSourceBox->setSelectedId(UnitClockItem(), juce::dontSendNotification);
}

void CMainComponent::paint(juce::Graphics& g) {
    if (mBackgroundImage != nullptr) g.drawImageAt(*mBackgroundImage, 0, 0, false);
}

// A cleared box has id 0 and falls to the default case, so nothing is sent.
void CMainComponent::comboBoxChanged(juce::ComboBox* box) {
    if (box == mClockSourceBox) {
        switch (box->getSelectedId()) {
        case kInternalItem: SelectInternalClock(); break;
        case kRbus1Item: SelectRbus1Clock(); break;
        case kRbus2Item: SelectRbus2Clock(); break;
        default: break;
        }
    } else if (box == mSampleRateBox) {
        switch (box->getSelectedId()) {
        case k44100Item: SetSampleRate(44.1); break;
        case k48000Item: SetSampleRate(48.0); break;
        case k88200Item: SetSampleRate(88.2); break;
        case k96000Item: SetSampleRate(96.0); break;
        default: break;
        }
    }
}

void CMainComponent::SelectInternalClock() {
    MyFPGACtl->SetClockSource(Kestrane::kClockSourceInternal);
    MyFPGACtl->SetRBUSSource(Kestrane::kRBUSSourceNone);
}

// The clock code is sent only if it differs from the cached one, but the register is written every
// time. Going from Rbus 1 to Rbus 2 therefore changes just the register.
void CMainComponent::SelectRbus1Clock() {
    MyFPGACtl->SetClockSource(Kestrane::kClockSourceRBUS);
    MyFPGACtl->SetRBUSSource(Kestrane::kRBUSSourcePort1);
}

void CMainComponent::SelectRbus2Clock() {
    MyFPGACtl->SetClockSource(Kestrane::kClockSourceRBUS);
    MyFPGACtl->SetRBUSSource(Kestrane::kRBUSSourcePort2);
}

// Codes are one more than the item index UnitRateIndex returns, so the two mappings must change
// together; any other rate sends nothing.
void CMainComponent::SetSampleRate(double kiloHertz) {
    // The boxes pass exactly these literals, so exact comparison is safe.
    if (kiloHertz == 44.1)
        MyFPGACtl->SetSampleRate(1);
    else if (kiloHertz == 48.0)
        MyFPGACtl->SetSampleRate(2);
    else if (kiloHertz == 88.2)
        MyFPGACtl->SetSampleRate(3);
    else if (kiloHertz == 96.0)
        MyFPGACtl->SetSampleRate(4);
}
