// Type declarations of the PAC helper functions, added to every JavaScript model as an extra
// library so PAC scripts, profile scripts and the global script get completion and checks for them.

/** Name of the extra declaration library. */
export const PAC_DECLARATIONS_NAME = "ts:filename/pac.d.ts";

export const PAC_DECLARATIONS = `
type PacGmt = "GMT";
type PacWeekday = "SUN" | "MON" | "TUE" | "WED" | "THU" | "FRI" | "SAT";
type PacMonth = "JAN" | "FEB" | "MAR" | "APR" | "MAY" | "JUN" | "JUL" | "AUG" | "SEP" | "OCT" | "NOV" | "DEC";
type PacDay = 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 | 10 | 11 | 12 | 13 | 14 | 15 | 16 | 17 | 18 | 19 | 20 | 21 | 22 | 23 | 24 | 25 | 26 | 27 | 28 | 29 | 30 | 31;
type PacHour = 0 | 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 | 10 | 11 | 12 | 13 | 14 | 15 | 16 | 17 | 18 | 19 | 20 | 21 | 22 | 23;
type PacMinute = number;
type PacSecond = number;

/** True when the host name has no dots, e.g. "www" but not "www.example.com". */
declare function isPlainHostName(host: string): boolean;

/** True when the host's domain is \`domain\`: dnsDomainIs("www.example.com", ".example.com") is true. */
declare function dnsDomainIs(host: string, domain: string): boolean;

/** True when the host matches \`hostdom\` exactly, or has no domain and its name matches the first part of \`hostdom\`. */
declare function localHostOrDomainIs(host: string, hostdom: string): boolean;

/** True when the host name resolves through DNS. Blocks on a lookup. */
declare function isResolvable(host: string): boolean;

/** True when the host's address lies in the network \`pattern\` masked by \`mask\`, e.g. isInNet(host, "10.0.0.0", "255.0.0.0"). */
declare function isInNet(host: string, pattern: string, mask: string): boolean;

/** The host's IP address as a dotted text, or null when it does not resolve. Blocks on a lookup. */
declare function dnsResolve(host: string): string | null;

/** The dotted IPv4 address as a 32-bit number. */
declare function convert_addr(ipaddr: string): number;

/** The IP address of the machine running the script, as a dotted text. */
declare function myIpAddress(): string;

/** The number of dots in the host name: dnsDomainLevels("www.example.com") is 2. */
declare function dnsDomainLevels(host: string): number;

/** True when the text matches the shell pattern, with * and ? as wildcards. */
declare function shExpMatch(str: string, shexp: string): boolean;

/** True on the weekday, or between the two weekdays inclusive; "GMT" compares in GMT instead of local time. */
declare function weekdayRange(wd1: PacWeekday, gmt?: PacGmt): boolean;
declare function weekdayRange(wd1: PacWeekday, wd2: PacWeekday, gmt?: PacGmt): boolean;

/** True on the given day, month or year, or between two of them (or two day-month, month-year or day-month-year triples) inclusive. */
declare function dateRange(day: PacDay, gmt?: PacGmt): boolean;
declare function dateRange(month: PacMonth, gmt?: PacGmt): boolean;
declare function dateRange(year: number, gmt?: PacGmt): boolean;
declare function dateRange(day1: PacDay, day2: PacDay, gmt?: PacGmt): boolean;
declare function dateRange(month1: PacMonth, month2: PacMonth, gmt?: PacGmt): boolean;
declare function dateRange(year1: number, year2: number, gmt?: PacGmt): boolean;
declare function dateRange(day1: PacDay, month1: PacMonth, day2: PacDay, month2: PacMonth, gmt?: PacGmt): boolean;
declare function dateRange(month1: PacMonth, year1: number, month2: PacMonth, year2: number, gmt?: PacGmt): boolean;
declare function dateRange(day1: PacDay, month1: PacMonth, year1: number, day2: PacDay, month2: PacMonth, year2: number, gmt?: PacGmt): boolean;

/** True during the hour, or between two hour-minute pairs or hour-minute-second triples. */
declare function timeRange(hour: PacHour, gmt?: PacGmt): boolean;
declare function timeRange(hour1: PacHour, hour2: PacHour, gmt?: PacGmt): boolean;
declare function timeRange(hour1: PacHour, min1: PacMinute, hour2: PacHour, min2: PacMinute, gmt?: PacGmt): boolean;
declare function timeRange(hour1: PacHour, min1: PacMinute, sec1: PacSecond, hour2: PacHour, min2: PacMinute, sec2: PacSecond, gmt?: PacGmt): boolean;

/** Writes the message to the log of the program that runs the script. */
declare function alert(message: string): void;
`;
