// The host's reads and writes of the register image, and the cutting of a host
// write into write variables. The caller holds the image mutex where stated.
// Internal.
#ifndef TALMO_IMAGE_HOST_IO_H
#define TALMO_IMAGE_HOST_IO_H

#include "Talmo_Vudivoru.h"
#include "image/register_image.h"

#include <QByteArray>
#include <QVector>

namespace talmo {

// Copies `count` elements of `type` starting at `address` into data, from the
// areas (multiStation false, station ignored) or the station cache. Caller
// holds the image mutex.
void readImage(RegisterImage& image, bool multiStation, RegType type, int32_t address,
               int32_t station, int32_t count, QByteArray& data);

// Stores the values of one write variable. Caller holds the image mutex.
void WriteVarToImage(RegisterImage& image, bool multiStation, const ComVar& var);
// The same with the variable's register type resolved already.
void WriteVarToImage(RegisterImage& image, bool multiStation, const ComVar& var, TypeCode code);

// The write variables a host write of `count` elements becomes when it is sent
// to the PLC: one per bit for the bit group, blocks of at most maxFrameWords
// units for words, blocks of whole counters for "32CV". Empty for "X" and
// for a count of 0 or less.
QVector<ComVar> splitHostWrite(const ComVar& tmpl, RegType type, int32_t address, int32_t count,
                               const QByteArray& data, int32_t maxFrameWords);
// The same variables handed one by one, in order, to sink(context, var), with
// nothing collected: what a host write is queued with.
using HostWriteSink = void (*)(void* context, ComVar&& var);
void forEachHostWrite(const ComVar& tmpl, RegType type, int32_t address, int32_t count,
                      const QByteArray& data, int32_t maxFrameWords, HostWriteSink sink,
                      void* context);

} // namespace talmo

#endif
