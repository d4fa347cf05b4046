#pragma once

class CProgressThreadInfo;

// How the caller of a started transfer waits for its end. The window shows a progress dialog
// (DialogTransferWait); a run without a window waits in an event loop. Either way the waiting
// side owns info and enforces its time limit. Returns false when the user cancelled.
class TransferWait
{
public:
    virtual ~TransferWait() = default;
    virtual bool wait(CProgressThreadInfo* info) = 0;
};

// Waits in a local event loop until the transfer announces its end or the time limit passes.
class LoopTransferWait : public TransferWait
{
public:
    bool wait(CProgressThreadInfo* info) override;
};
