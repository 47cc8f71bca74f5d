/*
 * The machine-dependent part of JNI for Windows, which the JDK on the build
 * machine (a Linux one) does not carry. It goes with the JDK's own jni.h.
 *
 * On Windows, JNI functions are exported from DLLs, and they and the
 * function table use the stdcall convention (which 64-bit compilers ignore,
 * having a single convention). jint is 32 bits and jlong 64 bits on both
 * widths; Windows keeps long at 32 bits, so jlong cannot be long.
 */
#ifndef HEAPFUNNEL_JNI_WINDOWS_JNI_MD_H
#define HEAPFUNNEL_JNI_WINDOWS_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
