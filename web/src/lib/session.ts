// Signed-in account and site configuration, shared by the pages.
import { signal } from "./signal";
import type { Account, PublicConfig } from "./types";

export const account = signal<Account | null | undefined>(undefined); // undefined: not known yet
export const config = signal<PublicConfig | null>(null);
