// Device rules of the home page: LAN addresses, online, up to date, labels,
// list reading and order.
import { describe, expect, it } from 'vitest';
import {
  bySerial,
  deviceList,
  isOnline,
  isReadyToBox,
  isUpToDate,
  labelsOf,
  lanAddresses,
  recordedVerdict,
} from '../../../src/pages/home/devices';

const withInterfaces = (interfaces: unknown) => ({ system_info: { network: { interfaces } } });

describe('LAN addresses', () => {
  it.each([
    ['docker, tailscale and a carrier-grade address give none',
      { docker0: { ips: ['172.17.0.1'] }, tailscale0: { ips: ['10.0.0.5'] }, wlan0: { ips: ['100.64.0.1'] } }, []],
    ['IPv6 is left out, IPv4 kept in order', { eth0: { ips: ['fe80::1', '10.1.2.3', '192.168.1.20'] } }, ['10.1.2.3', '192.168.1.20']],
    ['172.16/12 edges', { eth0: { ips: ['172.15.0.1', '172.16.0.1', '172.31.255.255', '172.32.0.1'] } }, ['172.16.0.1', '172.31.255.255']],
    ['192.168 only', { eth0: { ips: ['192.167.1.1', '192.168.0.1', '193.168.0.1', '11.0.0.1'] } }, ['192.168.0.1']],
    ['parts must be four decimal numbers',
      { eth0: { ips: ['10..2.3', '0x0A.1.2.3', '10.1.2.3/24', ' 10.1.2.3', '10.1.2', '10.1.2.3.4', '10.1.2.x', '', '10.1.2.3'] } },
      ['10.1.2.3']],
    ['the prefix test is case-sensitive and exact',
      { Docker0: { ips: ['10.0.0.1'] }, tun0: { ips: ['10.0.0.2'] }, lo: { ips: ['10.0.0.3'] }, 'br-1f': { ips: ['10.0.0.4'] },
        bridge0: { ips: ['10.0.0.5'] }, veth9: { ips: ['10.0.0.6'] }, virbr0: { ips: ['10.0.0.7'] }, zt3: { ips: ['10.0.0.8'] },
        tap1: { ips: ['10.0.0.9'] } },
      ['10.0.0.1', '10.0.0.5']],
    ['interfaces in record order', { wlan0: { ips: ['192.168.4.2'] }, eth0: { ips: ['10.4.0.2'] } }, ['192.168.4.2', '10.4.0.2']],
    ['an interface without ips, or with junk, gives none', { eth0: {}, eth1: null, eth2: { ips: 'x' }, eth3: { ips: [7, null, '10.9.9.9'] } }, ['10.9.9.9']],
  ])('%s', (_, interfaces, expected) => {
    expect(lanAddresses(withInterfaces(interfaces))).toEqual(expected);
  });

  it.each([
    ['no system_info', {}],
    ['system_info not an object', { system_info: 'eth0' }],
    ['no network', { system_info: {} }],
    ['no interfaces', { system_info: { network: {} } }],
    ['interfaces a list', { system_info: { network: { interfaces: [{ ips: ['10.0.0.1'] }] } } }],
  ])('%s gives none', (_, device) => {
    expect(lanAddresses(device)).toEqual([]);
  });
});

describe('online', () => {
  const now = Date.parse('2025-03-01T12:00:00Z');
  it.each([
    ['299 s ago', new Date(now - 299000).toISOString(), true],
    ['300 s ago', new Date(now - 300000).toISOString(), false],
    ['a day ago', new Date(now - 86400000).toISOString(), false],
    ['in the future', new Date(now + 60000).toISOString(), true],
    ['missing', undefined, false],
    ['null', null, false],
    ['not a date', 'yesterday-ish', false],
    ['a number is not a date text', now, false],
  ])('%s', (_, lastSeen, expected) => {
    expect(isOnline({ last_seen: lastSeen }, now)).toBe(expected);
  });
});

describe('release, labels and lists', () => {
  it.each([
    [{ release_id: 3, target_release_id: null }, true],
    [{ release_id: 3 }, true],
    [{ release_id: 3, target_release_id: 3 }, true],
    [{ release_id: 3, target_release_id: 4 }, false],
    [{ target_release_id: 4 }, false],
  ])('up to date %j', (device, expected) => {
    expect(isUpToDate(device)).toBe(expected);
  });

  it.each([
    [null, {}],
    [undefined, {}],
    [['qa', 'pass'], {}],
    ['qa=pass', {}],
    [{ qa: 'pass', department: 'trolley' }, { qa: 'pass', department: 'trolley' }],
  ])('labels %j', (labels, expected) => {
    expect(labelsOf(labels)).toEqual(expected);
  });

  it.each([
    [{ qa: 'pass' }, 'pass'],
    [{ qa: 'fail' }, 'fail'],
    [{ qa: 'PASS' }, undefined],
    [{ qa: true }, undefined],
    ['qa', undefined],
  ])('recorded verdict of %j', (labels, expected) => {
    expect(recordedVerdict({ labels })).toBe(expected);
  });

  it.each([
    ['recorded pass, no live status', { qa: 'pass' }, 5, undefined, true],
    ['recorded pass, live pass', { qa: 'pass' }, 5, 'pass', true],
    ['recorded pass, agent running again', { qa: 'pass' }, 5, 'running', true],
    ['recorded pass, live fail not yet recorded', { qa: 'pass' }, 5, 'fail', false],
    ['live pass not yet recorded', {}, 5, 'pass', false],
    ['recorded fail, live pass not yet recorded', { qa: 'fail' }, 5, 'pass', false],
    ['outdated', { qa: 'pass' }, 6, 'pass', false],
  ])('ready to box: %s', (_, labels, target, live, expected) => {
    expect(isReadyToBox({ labels, release_id: 5, target_release_id: target }, live)).toBe(expected);
  });

  it('reads only lists of records with an id', () => {
    expect(deviceList(null)).toEqual([]);
    expect(deviceList('')).toEqual([]);
    expect(deviceList({ id: 1 })).toEqual([]);
    expect(deviceList([null, 3, 'x', { serial_number: 'no-id' }, { id: 0, serial_number: 12 }, { id: 'a' }])).toEqual([
      { id: 0, serial_number: '12' },
      { id: 'a', serial_number: '' },
    ]);
  });

  it('sorts by serial number', () => {
    const sorted = bySerial([{ serial_number: '300' }, { serial_number: '1000' }, { serial_number: '0200' }, { serial_number: '300' }]);
    expect(sorted.map((d) => d.serial_number)).toEqual(['0200', '1000', '300', '300']);
  });
});
