#pragma once
// The bytes built into the installer: the desktop program and the notification icon. The linker
// places them; carried_blob.cpp (generated) or a test's own blob defines the symbols.
extern "C" {
extern const unsigned char zarvel_carried_program_begin[];
extern const unsigned char zarvel_carried_program_end[];
extern const unsigned char zarvel_notification_icon_begin[];
extern const unsigned char zarvel_notification_icon_end[];
}
