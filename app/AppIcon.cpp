/*
 * Supplies the window class name and a view of the embedded icon images.
 */
#include "platform/AppIcon.h"

#include "VadroIconPng.h"

const char* AppWindowClass() { return "vadro"; }

std::span<const TAppIconImage> AppIconImages() { return VadroIconImages; }
