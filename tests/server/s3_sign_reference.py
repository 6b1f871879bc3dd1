#!/usr/bin/python3
"""Signatures made by botocore (boto3's signer) for the requests on stdin, as a reference for
tamsel-server's own SigV4 signer. Input: a JSON list of {"method", "url", "headers": [[n, v]],
"body" (latin-1 text), "region", "access", "secret", "token", "time" ("20270104T120000Z"),
"presign" (seconds; omitted for a signed request)}. Output: a JSON list of the Authorization
header, or the presigned URL's X-Amz-Signature. Exit 77 when botocore is not installed."""
import datetime
import json
import sys
from unittest import mock

try:
    import botocore.auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError:
    sys.exit(77)

out = []
for case in json.load(sys.stdin):
    when = datetime.datetime.strptime(case["time"], "%Y%m%dT%H%M%SZ")
    credentials = Credentials(case["access"], case["secret"], case.get("token") or None)
    request = AWSRequest(method=case["method"], url=case["url"], data=case.get("body", "").encode("latin-1"),
                         headers=dict(case.get("headers", [])))
    presign = case.get("presign")
    if presign:
        auth = botocore.auth.S3SigV4QueryAuth(credentials, "s3", case["region"], expires=presign)
    else:
        auth = botocore.auth.S3SigV4Auth(credentials, "s3", case["region"])
    with mock.patch.object(botocore.auth, "datetime") as clock:
        clock.datetime.utcnow.return_value = when
        clock.datetime.now.return_value = when.replace(tzinfo=datetime.timezone.utc)
        patches = [mock.patch.object(botocore.auth, "get_current_datetime", return_value=when)] \
            if hasattr(botocore.auth, "get_current_datetime") else []
        for p in patches:
            p.start()
        auth.add_auth(request)
        for p in patches:
            p.stop()
    if presign:
        query = dict(item.split("=", 1) for item in request.url.split("?", 1)[1].split("&"))
        out.append(query["X-Amz-Signature"])
    else:
        out.append(request.headers["Authorization"])
print(json.dumps(out))
