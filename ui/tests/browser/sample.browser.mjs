// The sample records `scripts/run` seeds (standins.mjs --sample) carry every
// road of the home page through to its end, driven as the operator would:
// approval against the default distribution, return to assembly, the QA
// agents' verdicts, boxing; and the update notifier offers the sample package.
import { assert, test } from '../harness/index.mjs';
import { SAMPLE_QA_AGENTS, sampleData, sampleQaAnswers } from '../harness/sample.mjs';

test('the sample records let approval, return, QA, boxing and the update offer complete', async (t) => {
  t.backend.seed(sampleData({ packageFile: { file: 'zorvik-maelo-table_0.3.9_all.deb', content: Buffer.from('deb') } }));
  const s = await t.station({ path: '/' });
  // The agents answer as the stand-in agent of `scripts/run` does.
  const answers = sampleQaAnswers();
  s.bridge.reply('qa_agent_status', ({ ips }) => ({ value: answers[ips[0]] ?? null }));
  s.bridge.reply('qa_agent_finish', { value: null });
  await s.page.getByRole('dialog', { name: 'Update Available' }).getByText('Version 0.3.9').waitFor();

  const pending = (serial) => s.page.getByTestId('pending-row').filter({ hasText: serial });
  await pending('1424021000101').getByRole('button', { name: 'Approve' }).click();
  const dialog = s.page.getByRole('dialog', { name: 'Authorize Device' });
  assert.deepEqual((await dialog.locator('.distribution-option').allInnerTexts()).map((o) => o.replace(/\s+/g, ' ').trim()), ['maelo-core arm64 v3.5.0', 'maelo-edge arm64 v5.0.2']);
  await dialog.getByRole('button', { name: 'Authorize' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(s.dialogs, []);
  assert.deepEqual(t.backend.device('dev-101'), { ...t.backend.device('dev-101'), approved: true, target_release_id: 141, labels: { department: 'trolley' } });
  await s.page.getByTestId('trolley-row').filter({ hasText: '1424021000101' }).waitFor();

  await s.page.getByPlaceholder('Search by serial number...').fill('1424021000102');
  await s.page.locator('.return-card').getByRole('button', { name: 'Return' }).click();
  await s.page.getByPlaceholder('Search by serial number...').and(s.page.locator('[value=""]')).waitFor();
  await t.backend.waitForRequest('PATCH', '/devices/1424021000102');
  assert.deepEqual(t.backend.device('dev-102').labels, {});

  const ready = s.page.getByTestId('trolley-row').filter({ hasText: '1424021000202' });
  await ready.getByRole('button', { name: 'Box', exact: true }).click();
  await ready.waitFor({ state: 'detached' });
  assert.equal(t.backend.device('dev-202').labels.department, 'box');
  assert.deepEqual(s.dialogs, []);

  // The passing agent's verdict is recorded, the agent told it is done, and
  // its device boxed; the updating one's is still running.
  await t.backend.waitForRequest('PATCH', '/devices/1424021000203');
  assert.deepEqual(t.backend.device('dev-203').labels, { department: 'trolley', qa: 'pass' });
  await s.bridge.waitForCall('qa_agent_finish', (a) => a.ips[0] === SAMPLE_QA_AGENTS.passing);
  const passed = s.page.getByTestId('trolley-row').filter({ hasText: '1424021000203' });
  await passed.getByRole('button', { name: 'Box', exact: true }).and(s.page.locator(':enabled')).click();
  await passed.waitFor({ state: 'detached' });
  assert.equal(t.backend.device('dev-203').labels.department, 'box');
  const updating = s.page.getByTestId('trolley-row').filter({ hasText: '1424021000201' });
  assert.equal(await updating.getByRole('button', { name: 'Box', exact: true }).isDisabled(), true);
  assert.ok(s.bridge.callsOf('qa_agent_status').some((c) => c.args.ips[0] === SAMPLE_QA_AGENTS.updating));
  assert.ok(!s.bridge.callsOf('qa_agent_finish').some((c) => c.args.ips[0] === SAMPLE_QA_AGENTS.updating));
});
