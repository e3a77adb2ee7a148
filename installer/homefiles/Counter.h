// How the native layer tells of its progress through a long operation.
//
// The tree walks that copy, count and remove files call a Counter, which
// may be null where nobody asks.  Each call returns false when the
// operation is to stop: the operation then ends with Failure::stopped,
// leaving what it made in the state its own header describes.  The command
// layer's Progress (Progress.h) is the Counter that calls a
// script.
//
// Calling sequence: fileDone() after each file; poll() during work that
// handles no file; begin(total) once the total of files is known, which
// counts the files done from 0 again; report() at the end.

#ifndef INSTALLER_HOMEFILES_COUNTER_H
#define INSTALLER_HOMEFILES_COUNTER_H

namespace homefiles {

class Counter {
public:
    virtual ~Counter() = default;
    virtual bool begin(long long total) = 0;
    virtual bool fileDone() = 0;
    virtual bool poll() = 0;
    virtual bool report() = 0;
};

// The calls for a Counter that may be null: a null one never stops.
inline bool counted(Counter *counter) { return counter == nullptr || counter->fileDone(); }
inline bool polled(Counter *counter) { return counter == nullptr || counter->poll(); }

} // namespace homefiles

#endif
