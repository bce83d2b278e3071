// What the service's answer to a write means for the person at the page, and
// what they can do about a refusal. The service sends refusals with an empty
// body, so the status is all there is to go on.

const REASON = {
  200: 'OK', 201: 'Created', 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden',
  404: 'Not Found', 409: 'Conflict', 413: 'Content Too Large', 500: 'Internal Server Error',
  503: 'Service Unavailable',
};

export function statusLine(status) {
  return REASON[status] ? `${status} ${REASON[status]}` : String(status);
}

// op: 'create', 'replace' or 'delete'. retryAfter: the Retry-After header,
// or null (a page of another origin cannot read it).
export function advice(op, status, retryAfter = null) {
  const wait = /^[0-9]+$/.test(retryAfter ?? '') ? `${retryAfter} s` : 'a second or two';
  switch (status) {
    case 400:
      return 'The service could not read the record. Check that the sequence number is a whole number ' +
        '(64 bits), the creation time is RFC 3339 such as 2026-01-02T03:04:05Z, and the body is JSON.';
    case 401:
      return 'This header id belongs to another owner: this page acts as test_id and cannot change it. ' +
        'Pick one of your own records from the list.';
    case 403:
      return 'The record names an owner other than test_id. Leave the owner out; the service fills it in.';
    case 404:
      return 'No data point or route has this address. List again to see the current records, and check the API address.';
    case 409:
      return 'The database already holds a record with this key. List again, then change the record that is there ' +
        'or give this one another id.';
    case 413:
      return 'The record is larger than the service takes (16 MiB). Shorten the body.';
    case 500:
      return op === 'create'
        ? 'The database refused or failed. A body key may not start with $ or hold a dot or NUL; ' +
          'otherwise try again later.'
        : 'No data point of test_id has this header id (it may have been deleted or renamed: list again), ' +
          'or the database refused or failed (a body key may not start with $ or hold a dot or NUL).';
    case 503:
      return `The service is busy. Wait ${wait} and try again.`;
    default:
      return 'The service gave an answer this page does not know. Try again, or ask the operator.';
  }
}
