// The main page's tabs, in the order shown. One line per area: the tab's id (also the id of its
// panel element, "panel-<id>"), its title and its module, which exports mount(container).
export const PANELS = [
  { id: "account", title: "Account", module: "./account.js" },
  { id: "rooms", title: "Rooms", module: "./rooms.js" },
  { id: "voice", title: "Voice", module: "./voice.js" },
  { id: "rtc", title: "Voice transport", module: "./rtc.js" },
  { id: "devices", title: "Devices", module: "./devices.js" },
  { id: "games", title: "Games", module: "./games.js" },
  { id: "clips", title: "Clips", module: "./clips.js" },
  { id: "share", title: "Share", module: "./share.js" },
  { id: "desktop", title: "Desktop", module: "./desktop.js" },
  { id: "developer", title: "Developer", module: "./developer.js" },
];
