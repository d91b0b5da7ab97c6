// QA texts of the trolley: dots, marks, popover, metrics lines, and what a
// change of the recording key sets off.
import { describe, expect, it } from 'vitest';
import {
  QA_CHECKS,
  checkDot,
  dotColour,
  dotStatusText,
  metricsLine,
  planRecording,
  popoverBody,
  popoverHead,
  qaMark,
  recordingKey,
  type QaAgentStatus,
  type QaView,
} from '../../../src/pages/home/qa';

const status = (verdict: string, checks: [string, string, string?][] = [], elapsed = 42): QaAgentStatus => ({
  active: verdict === 'running',
  verdict,
  elapsed_s: elapsed,
  checks: checks.map(([check, s, detail = '']) => ({ check, status: s, detail, metrics: null })),
});
const view = (v: Partial<QaView>): QaView => ({ firstPollRunning: false, ...v });
const cpu = QA_CHECKS[1];

describe('dot colours', () => {
  it.each([
    ['pass', 'running', 'green', 'passed'],
    ['fail', 'pass', 'red', 'failed'],
    ['skip', 'running', 'grey', 'skipped'],
    ['pending', 'running', 'yellow', 'running…'],
    ['pending', 'pass', 'off', 'not started'],
    ['pending', undefined, 'off', 'not started'],
    ['weird', 'running', 'off', 'not started'],
    [undefined, 'running', 'off', 'not started'],
  ])('status %s, verdict %s', (s, verdict, colour, text) => {
    expect(dotColour(s, verdict)).toBe(colour);
    expect(dotStatusText(s, verdict)).toBe(text);
  });
});

describe('a check dot', () => {
  it.each<[string, QaView, string, string, string | undefined]>([
    ['recorded pass, no live status', view({ recorded: 'pass' }), 'green', 'passed — recorded', undefined],
    ['recorded fail, no live status', view({ recorded: 'fail', failure: 'x' }), 'off', 'failed QA — recorded', 'Per-check results are no longer available.'],
    ['a live status hides the recorded verdict', view({ recorded: 'pass', live: status('running', [['burn-in-cpu', 'pending', 'pending']]) }), 'yellow', 'running…', undefined],
    ['a poll failure', view({ failure: '10.0.0.2: connection refused' }), 'off', 'qa-agent unreachable', '10.0.0.2: connection refused'],
    ['a poll failure over a live status keeps its colours', view({ failure: 'timeout', live: status('running', [['burn-in-cpu', 'fail', 'hot']]) }), 'red', 'qa-agent unreachable', 'timeout'],
    ['an entry with detail', view({ live: status('fail', [['burn-in-cpu', 'fail', 'throttled at 95 C']]) }), 'red', 'failed', 'throttled at 95 C'],
    ['an entry with an empty detail', view({ live: status('pass', [['burn-in-cpu', 'pass', '']]) }), 'green', 'passed', undefined],
    ['no entry for the check', view({ live: status('running', [['cameras', 'pass']]) }), 'off', 'no data', undefined],
    ['the first poll running', view({ firstPollRunning: true }), 'off', 'loading…', undefined],
    ['nothing at all', view({}), 'off', 'no data', undefined],
  ])('%s', (_, v, colour, text, detail) => {
    expect(checkDot(v, cpu)).toEqual({ colour, title: 'CPU burn-in (stress-ng)', status: text, detail });
  });
});

describe('the mark behind the dots', () => {
  it.each<[string, QaView, unknown]>([
    ['recorded fail', view({ recorded: 'fail' }),
      { symbol: '✗', title: 'qa-agent', status: 'failed QA — recorded', detail: 'Recorded in Vantry. Per-check results are no longer available.' }],
    ['poll failure', view({ failure: 'HTTP 500' }), { symbol: '!', title: 'qa-agent', status: 'unreachable', detail: 'HTTP 500' }],
    ['poll failure with a recorded pass', view({ failure: 'HTTP 500', recorded: 'pass' }), undefined],
    ['poll failure, live status, recorded fail', view({ failure: 'gone', live: status('fail'), recorded: 'fail' }),
      { symbol: '!', title: 'qa-agent', status: 'unreachable', detail: 'gone' }],
    ['nothing wrong', view({ live: status('pass') }), undefined],
  ])('%s', (_, v, expected) => {
    expect(qaMark(v)).toEqual(expected);
  });
});

describe('the popover', () => {
  it.each<[string, QaView, unknown]>([
    ['recorded pass', view({ recorded: 'pass' }), { verdict: 'pass', tone: 'green', elapsed: undefined }],
    ['live running', view({ live: status('running', [], 17) }), { verdict: 'running', tone: 'amber', elapsed: ' · 17s' }],
    ['live fail over recorded pass', view({ live: status('fail'), recorded: 'pass' }), { verdict: 'fail', tone: 'red', elapsed: undefined }],
    ['live pending', view({ live: status('pending') }), { verdict: 'pending', tone: 'grey', elapsed: undefined }],
    ['nothing', view({}), { verdict: undefined, tone: 'grey', elapsed: undefined }],
  ])('head: %s', (_, v, expected) => {
    expect(popoverHead(v)).toEqual(expected);
  });

  it.each<[string, QaView, string]>([
    ['recorded pass', view({ recorded: 'pass' }), 'Passed — recorded in Vantry; device returned to production.'],
    ['recorded fail', view({ recorded: 'fail' }),
      'Failed QA — recorded in Vantry. The agent is no longer reachable, so the per-check breakdown is unavailable.'],
    ['poll failure', view({ failure: '10.0.0.2: HTTP 404 Not Found' }), 'qa-agent unreachable: 10.0.0.2: HTTP 404 Not Found'],
  ])('body text: %s', (_, v, text) => {
    expect(popoverBody(v)).toEqual({ text });
  });

  it('body rows follow the checks table, whatever the agent sends', () => {
    const live = status('running', [
      ['cameras', 'skip', 'no ethernet'],
      ['extra-check', 'fail', 'not shown'],
      ['quarn-hardware', 'pending', 'pending'],
      ['burn-in-cpu', 'odd', 'x'],
    ]);
    live.checks[0].metrics = { count: 3, min_required: 4 };
    const body = popoverBody(view({ live }));
    expect('rows' in body && body.rows.map((r) => [r.check.id, r.colour, r.status, r.detail, r.metrics])).toEqual([
      ['quarn-hardware', 'yellow', 'pending', undefined, undefined],
      ['burn-in-cpu', 'off', '', 'x', undefined],
      ['burn-in-gpu', 'off', 'no data', undefined, undefined],
      ['cameras', 'grey', 'skipped', 'no ethernet', '3 camera(s) found (min 4)'],
    ]);
  });
});

describe('metrics lines', () => {
  it.each([
    ['quarn-hardware', { checks: [{ name: 'i2c', passed: false }, { name: 'fan', passed: true }, { passed: false }, { name: 'pmic', passed: false }] },
      'failing: i2c, unknown, pmic'],
    ['quarn-hardware', { checks: [{ name: 'i2c', passed: true }] }, undefined],
    ['quarn-hardware', { checks: [{ name: 'i2c', passed: 'no' }, null, 7] }, undefined],
    ['quarn-hardware', { checks: 'i2c' }, undefined],
    ['burn-in-gpu', { throughput_qps: 812.5 }, 'throughput: 812.5 qps'],
    ['burn-in-gpu', { throughput_qps: '900' }, 'throughput: 900 qps'],
    ['burn-in-gpu', {}, undefined],
    ['cameras', { count: 3, min_required: 4 }, '3 camera(s) found (min 4)'],
    ['cameras', { count: 0 }, '0 camera(s) found'],
    ['cameras', { min_required: 4 }, undefined],
    ['burn-in-cpu', { load: 100 }, undefined],
    ['cameras', [3, 4], undefined],
    ['cameras', 'three', undefined],
    ['cameras', null, undefined],
    ['unknown-check', { count: 3 }, undefined],
  ])('%s %j', (check, metrics, expected) => {
    expect(metricsLine(check, metrics)).toBe(expected);
  });
});

describe('recording', () => {
  it('forms the key from id, live and recorded verdicts in the service order', () => {
    expect(recordingKey([{ key: '7' }, { key: 'a', live: 'pass', recorded: 'fail' }, { key: '3', recorded: 'pass' }])).toBe(
      '7:-:-,a:pass:fail,3:-:pass',
    );
    expect(recordingKey([])).toBe('');
  });

  it.each<[string, { live?: string; recorded?: 'pass' | 'fail' }, boolean, boolean, unknown[]]>([
    ['running is passed over', { live: 'running' }, false, false, []],
    ['no live status is passed over', { recorded: 'pass' }, false, false, []],
    ['a new pass is recorded', { live: 'pass' }, false, false, [{ kind: 'record', key: 'd', verdict: 'pass' }]],
    ['a fail over a recorded pass is recorded', { live: 'fail', recorded: 'pass' }, false, false, [{ kind: 'record', key: 'd', verdict: 'fail' }]],
    ['not while a recording is in flight', { live: 'pass' }, false, true, []],
    ['a recorded pass is finished once', { live: 'pass', recorded: 'pass' }, false, false, [{ kind: 'finish', key: 'd' }]],
    ['not again after finishing', { live: 'pass', recorded: 'pass' }, true, false, []],
    ['a recorded fail is not finished', { live: 'fail', recorded: 'fail' }, false, false, []],
  ])('%s', (_, e, finished, inFlight, expected) => {
    const finishedSet = new Set(finished ? ['d'] : []);
    const inFlightSet = new Set(inFlight ? ['d'] : []);
    expect(planRecording([{ key: 'd', ...e }], finishedSet, inFlightSet)).toEqual(expected);
  });

  it('goes through the devices in order', () => {
    expect(
      planRecording(
        [{ key: 'b', live: 'pass', recorded: 'pass' }, { key: 'a', live: 'fail' }, { key: 'c', live: 'pass', recorded: 'fail' }],
        new Set(),
        new Set(),
      ),
    ).toEqual([
      { kind: 'finish', key: 'b' },
      { kind: 'record', key: 'a', verdict: 'fail' },
      { kind: 'record', key: 'c', verdict: 'pass' },
    ]);
  });
});
