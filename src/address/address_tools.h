// Address texts: conversion to the driver numbering, checking with a message
// for the user, and address series for copied variables. Pure. Internal.
#ifndef TALMO_ADDRESS_ADDRESS_TOOLS_H
#define TALMO_ADDRESS_ADDRESS_TOOLS_H

#include <QString>
#include <QStringList>
#include <QVector>

namespace talmo::address {

int addrStringToInt(const QString& regType, const QString& addrText);
QString checkAddrCorrect(const QString& regType, const QString& addrText, int* addrValue,
                         int length, int language, int addrType);
QString addrMutilCopy(const QString& regType, int start, int count, int step,
                      QStringList& addrTexts, QVector<int>& addrNumbers, int language);

} // namespace talmo::address

#endif
