// The game's net console (-netconport) as the playback and practice scripts
// use it.
//
// The game listens on that port on every network interface, whatever its -ip
// option says, and runs the commands of whoever connects unless it was
// started with -netconpassword: then a connection must first send the line
// "PASS <password>"; until it has, the game runs none of its commands and
// sends it no console output. So every start gets a fresh random password,
// given to the game on its command line and sent by this script only, and
// nobody else on the player's network can type into the player's console.
import { randomBytes } from "node:crypto";

// A new password for one start of the game (hex: no blank or quote to
// escape on a command line).
export function consolePassword() {
  return randomBytes(24).toString("hex");
}

// The game's start options that open its console on `port` under `password`.
export function consoleOptions(port, password) {
  return ["-netconport", String(port), "-netconpassword", password];
}

// Signs a fresh connection in; the game takes commands on it from then on.
export function signIn(socket, password) {
  socket.write(`PASS ${password}\n`);
}
